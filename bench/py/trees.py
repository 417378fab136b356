"""The client trees the benchmarks publish, pseudo-random from fixed seeds so that every run (and
every build compared) gets the same bytes: trees.py KIND ROOT [ARGS...]."""
import math
import os
import random
import sys


def random_files(root, count, rng, size_of, dir_of, name_of):
    """COUNT files of random bytes under ROOT; the size of file i is drawn before its directory."""
    for i in range(count):
        size = size_of(i)
        d = os.path.join(root, dir_of(i))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name_of(i)), "wb") as f:
            f.write(rng.randbytes(size))


def small_files(root, files):
    """FILES files of 16 to 512 bytes, 100 directories of 10 (the no-change check)."""
    rng = random.Random(5)
    random_files(root, int(files), rng, lambda i: rng.randint(16, 512),
                 lambda i: os.path.join("data", f"d{i % 100:03d}", f"e{(i // 100) % 10}"), lambda i: f"f{i:06d}.bin")


def install_files(root):
    """2,000 files of 256 KiB in 20 directories (the fresh install)."""
    rng = random.Random(7)
    random_files(root, 2000, rng, lambda i: 262144, lambda i: os.path.join("data", f"d{i % 20:02d}"),
                 lambda i: f"f{i:05d}.bin")


def packs(root, files, size):
    """FILES files of SIZE bytes in 8 directories (the forced verification)."""
    rng = random.Random(11)
    random_files(root, int(files), rng, lambda i: int(size), lambda i: os.path.join("data", f"pack{i % 8}"),
                 lambda i: f"part{i:03d}.bin")


def real_shaped(root):
    """About 8,000 files, log-normal sizes around 6 KB, in a few hundred nested directories."""
    rng = random.Random(8047)
    dirs = [""]
    for i in range(400):
        parent = rng.choice(dirs)
        if parent.count("/") >= 4:
            parent = ""
        dirs.append(f"{parent}/d{i:03d}".lstrip("/"))
    sizes = []

    def size_of(_):
        sizes.append(min(int(math.exp(rng.gauss(math.log(6000), 1.9))), 24 << 20))
        return sizes[-1]

    random_files(root, 8047, rng, size_of, lambda i: rng.choice(dirs), lambda i: f"f{i:05d}.dat")
    on_disk = sorted(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(root) for f in fs)
    print(f"tree: {len(on_disk)} files, {sum(sizes) / 1e6:.1f} MB, median {on_disk[len(on_disk) // 2]} bytes, "
          f"largest {on_disk[-1]} bytes, {len(dirs)} directories")


def delta_releases(root):
    """Release 1 (r1) and the six release 2 edits of it (e1 to e6): a 256 MiB data/world.pak and a
    small text file each."""
    size = 256 << 20

    def noise(seed):
        r = random.Random(seed)
        return bytearray(b"".join(r.randbytes(1 << 20) for _ in range(size >> 20)))

    base = noise(20260301)
    rng = random.Random(7)

    def rewrite(data, at, n):
        data[at:at + n] = rng.randbytes(n)
        return data

    def write(name, data):
        os.makedirs(os.path.join(root, name, "data"), exist_ok=True)
        with open(os.path.join(root, name, "data", "world.pak"), "wb") as f:
            f.write(data)
        with open(os.path.join(root, name, "Read me.txt"), "w") as f:
            f.write("A sample client for the delta benchmark.\n")

    write("r1", base)
    write("e1", rewrite(bytearray(base), size // 2 - (512 << 10), 1 << 20))
    at = size * 3 // 10
    write("e2", base[:at] + rng.randbytes(100 << 10) + base[at:])
    at = size // 2
    write("e3", base[:at] + base[at + (64 << 10):])
    data = bytearray(base)
    for i in range(10):
        rewrite(data, (2 * i + 1) * size // 20 + rng.randrange(-(1 << 20), 1 << 20), 4096)
    write("e4", data)
    write("e5", rewrite(bytearray(base), size - (1 << 20), 1 << 20))
    write("e6", noise(99))


KINDS = {"small-files": small_files, "install-files": install_files, "packs": packs, "real-shaped": real_shaped,
         "delta-releases": delta_releases}

if __name__ == "__main__":
    KINDS[sys.argv[1]](*sys.argv[2:])
