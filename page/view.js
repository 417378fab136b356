// Draws the view model into the page's markup and turns presses into page actions.

const $ = (root, selector) => root.querySelector(selector);

export function createView(doc, actions) {
  const root = $(doc, '.fereastra');
  const el = {
    minimize: $(root, '[data-action="minimize"]'),
    close: $(root, '[data-action="close"]'),
    logo: $(root, '.logo'),
    stare: $(root, '.stare'),
    pastila: $(root, '.pastila'),
    pastilaText: $(root, '.pastila-text'),
    mesaj: $(root, '.mesaj'),
    stiri: $(root, '.stiri'),
    settings: $(root, '[data-action="settings"]'),
    linkTexts: [...root.querySelectorAll('[data-text]')],
    cuvant: $(root, '.cuvant'),
    viteza: $(root, '.viteza'),
    detaliu: $(root, '.detaliu'),
    fileFill: $(root, '.bara-fisier .umplere'),
    pct: $(root, '.pct'),
    eticheta: $(root, '.eticheta'),
    contor: $(root, '.contor'),
    overall: $(root, '.bara-total'),
    overallFill: $(root, '.bara-total .umplere'),
    verif: $(root, '.verif'),
    start: $(root, '.start'),
    startText: $(root, '.start-text'),
    indiciu: $(root, '.indiciu'),
  };

  const handlers = {
    minimize: () => actions.minimize(),
    close: () => actions.close(),
    site: () => actions.openHomepage(),
    discord: () => actions.openDiscord(),
    settings: () => actions.openSettings(),
    verify: () => actions.verifyAll(),
    start: (event) => actions.pressStart(event.ctrlKey),
  };

  root.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (!button || button.disabled || !root.contains(button)) return;
    if (button.dataset.news !== undefined) {
      actions.openNews(Number(button.dataset.news));
      return;
    }
    const handler = handlers[button.dataset.action];
    if (handler) handler(event);
  });

  // The window has no title bar: a primary press anywhere but on a button moves it.
  root.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    event.preventDefault();
    actions.drag();
  });
  doc.addEventListener('dragstart', (event) => event.preventDefault());

  // The status view is remembered by the model, so an unchanged status is the same object: the
  // column is drawn again only when the status or the language changed, not on every progress event.
  let shownStatus;

  // Server texts stay text (textContent only), each in its own direction isolate (dir="auto" here,
  // unicode-bidi in the style sheet) so that none can reorder the text beside it.
  function serverSpan(className, text) {
    const span = doc.createElement('span');
    span.className = className;
    span.dir = 'auto';
    span.textContent = text;
    return span;
  }

  function renderStatus(status) {
    el.stare.hidden = !status;
    if (!status) return;
    el.pastila.hidden = !status.pill;
    if (status.pill) {
      el.pastila.className = `pastila ${status.pill.state}`;
      el.pastilaText.textContent = status.pill.text;
    }
    el.mesaj.hidden = !status.message;
    el.mesaj.textContent = status.message;
    el.mesaj.title = status.message;
    // At most the model's bounded few items.
    el.stiri.replaceChildren(...status.news.map((item) => {
      const line = doc.createElement('button');
      line.type = 'button';
      line.className = 'stire';
      line.dataset.news = String(item.index);
      // A link the launcher would refuse: not pressable, out of the tab order, dimmed, no hover.
      line.disabled = !item.enabled;
      line.append(serverSpan('data', item.date), ' ', serverSpan('titlu', item.title));
      line.title = item.title;
      return line;
    }));
  }

  return function render(vm) {
    doc.documentElement.lang = vm.lang;
    if (doc.title !== vm.title) doc.title = vm.title;
    root.dataset.phase = vm.phase;
    root.classList.toggle('eroare', vm.error);
    root.classList.toggle('gata', vm.ready);
    if (vm.countdown > 0) root.dataset.countdown = String(vm.countdown);
    else delete root.dataset.countdown;

    const t = vm.texts;
    el.minimize.title = t.minimize;
    el.minimize.setAttribute('aria-label', t.minimize);
    el.close.title = t.close;
    el.close.setAttribute('aria-label', t.close);
    el.logo.alt = vm.logoAlt;
    for (const span of el.linkTexts) span.textContent = t[span.dataset.text];
    el.settings.disabled = vm.settingsDisabled;

    el.cuvant.textContent = vm.rows.status;
    el.viteza.textContent = vm.rows.speed;
    el.detaliu.textContent = vm.rows.detail;
    el.detaliu.title = vm.rows.tooltip;
    el.pct.textContent = vm.rows.percent;
    el.eticheta.textContent = vm.rows.label;
    el.contor.textContent = vm.rows.counter;
    el.fileFill.style.width = `${vm.file}%`;
    el.overallFill.style.width = `${vm.overall}%`;
    el.overall.setAttribute('aria-valuenow', String(vm.overall));
    el.overall.setAttribute('aria-label', vm.rows.label);

    el.verif.textContent = t.verifyAll;
    el.verif.hidden = !vm.verifyVisible;
    el.start.disabled = vm.startDisabled;
    el.start.title = vm.startTooltip;
    el.startText.textContent = vm.startLabel;
    el.indiciu.textContent = vm.hint;

    if (vm.status !== shownStatus) {
      shownStatus = vm.status;
      renderStatus(vm.status);
    }
  };
}
