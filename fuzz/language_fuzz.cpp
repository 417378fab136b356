// The client's language file: any bytes give "ro" or "en"; white space after the last word, and
// anything before the last run of white space, change nothing.
#include <string>

#include "fuzz_support.hpp"
#include "status/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrum::status::client_language_of;
    const std::string_view text = kestrum::fuzz::text_of(data, size);
    const std::string language = client_language_of(text);
    FUZZ_CHECK(language == "ro" || language == "en", language);
    if (!kestrum::is_valid_utf8(text)) {
        FUZZ_CHECK(language == "ro", "text that is not UTF-8 gave " + language);
        return 0;
    }
    FUZZ_CHECK(client_language_of(std::string(text) + " \r\n\t") == language, "trailing white space changed it");
    FUZZ_CHECK(client_language_of("en ro\n" + std::string(text)) == (text.find_first_not_of(" \t\r\n\v\f") ==
                                                                           std::string_view::npos
                                                                       ? "ro"
                                                                       : language),
               "a leading line changed it");
    return 0;
}
