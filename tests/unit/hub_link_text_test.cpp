// The texts HubLink puts into its errors: the password masked in every form a hub may echo it in, and hub
// texts cut to a bounded length.
#include "hubkit/hub_link.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace {
namespace hub_link_text_test {

using hubkit::cut_text;
using hubkit::HUB_TEXT_MAX_CHARS;
using hubkit::Json;
using hubkit::mask_secret;

namespace {

// The text a JSON writer puts between the quotes of a string.
std::string json_inner(const std::string &text, bool ensure_ascii) {
    std::string dumped = Json(text).dump(-1, ' ', ensure_ascii);
    return dumped.substr(1, dumped.size() - 2);
}

// The hex digits of every "\u" escape in upper case.
std::string upper_hex(std::string text) {
    for (std::size_t pos = text.find("\\u"); pos != std::string::npos; pos = text.find("\\u", pos + 2))
        for (std::size_t k = pos + 2; k < pos + 6 && k < text.size(); ++k)
            text[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[k])));
    return text;
}

} // namespace

TEST(MaskSecret, EveryFormOfEveryPasswordIsMasked) {
    const std::vector<std::string> passwords = {
        "s3cret-Pw!",
        "Pw\"with\\back\xc3\xa4slash", // a quote, a backslash and a non-ASCII letter
        "tab\there\x01"
        "ctl",                     // control characters
        "a/b",                     // "/" may be written "\/"
        "emoji\xf0\x9f\x98\x80pw", // above U+FFFF: a surrogate pair when escaped
        "*",                       // the mask contains these three
        "**",
        "***",
    };
    struct Form {
        const char *name;
        std::function<std::string(const std::string &)> write;
    };
    const std::vector<Form> forms = {
        {"as it stands", [](const std::string &pw) { return pw; }},
        {"JSON, UTF-8 kept", [](const std::string &pw) { return json_inner(pw, false); }},
        {"JSON, ASCII only", [](const std::string &pw) { return json_inner(pw, true); }},
        {"JSON, ASCII only, upper-case hex", [](const std::string &pw) { return upper_hex(json_inner(pw, true)); }},
        {"JSON, \"/\" escaped",
         [](const std::string &pw) {
             std::string out;
             for (char c : json_inner(pw, false))
                 out += c == '/' ? std::string("\\/") : std::string(1, c);
             return out;
         }},
        {"JSON inside JSON", [](const std::string &pw) { return json_inner(json_inner(pw, false), false); }},
        {"JSON inside JSON, ASCII only", [](const std::string &pw) { return json_inner(json_inner(pw, true), true); }},
    };
    for (const auto &pw : passwords)
        for (const auto &form : forms) {
            const std::string written = form.write(pw);
            SCOPED_TRACE(std::string(form.name) + ": " + written);
            EXPECT_EQ(mask_secret("before " + written + " after", pw), "before *** after");
            EXPECT_EQ(mask_secret(written + written, pw), "******");
        }
}

TEST(MaskSecret, TextsWithoutThePasswordStayAsTheyAre) {
    struct Case {
        const char *text;
        const char *password;
        const char *expected;
    } cases[] = {
        {"no access for admin", "s3cret-Pw!", "no access for admin"},
        {"almost s3cret-Pw but not quite", "s3cret-Pw!", "almost s3cret-Pw but not quite"},
        {"a \\ backslash and \\u00e4", "s3cret-Pw!", "a \\ backslash and \\u00e4"},
        {"S3CRET-PW!", "s3cret-Pw!", "S3CRET-PW!"}, // only the digits of an escape match in either case
        {"anything", "", "anything"},
        {"", "pw", ""},
        {"pw in the middle: xpwx", "pw", "*** in the middle: x***x"},
        {"stars * ** *** end", "*", "stars *** ****** ********* end"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mask_secret(c.text, c.password), c.expected) << c.text;
}

TEST(CutText, LongTextsAreCutAfterWholeCharactersWithTheirLength) {
    const std::string umlaut = "\xc3\xa4";
    std::string umlauts;
    for (std::size_t i = 0; i < HUB_TEXT_MAX_CHARS + 1; ++i)
        umlauts += umlaut;
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"short", "short"},
        {std::string(HUB_TEXT_MAX_CHARS, 'x'), std::string(HUB_TEXT_MAX_CHARS, 'x')},
        {std::string(HUB_TEXT_MAX_CHARS + 1, 'x'),
         std::string(HUB_TEXT_MAX_CHARS, 'x') + "... [cut, 301 characters in all]"},
        {std::string(15'000'000, 'x'), std::string(HUB_TEXT_MAX_CHARS, 'x') + "... [cut, 15000000 characters in all]"},
        {umlauts, umlauts.substr(0, 2 * HUB_TEXT_MAX_CHARS) + "... [cut, 301 characters in all]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cut_text(c.text), c.expected) << c.text.size() << " bytes";
    EXPECT_EQ(cut_text("abcdef", 3), "abc... [cut, 6 characters in all]");
}

// Basic authentication sends base64 of "user:password"; a hub or a proxy may echo it without its padding, in the
// URL-safe alphabet, or encode the password alone.
TEST(PasswordForms, ThePasswordAndEveryBase64TextOfIt) {
    const std::string password = "pa ss/w\xc3\xb6rd+1!?~>";
    EXPECT_EQ(hubkit::password_forms(std::string("quellis"), password),
              (std::vector<std::string>{password,
                                        "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9+Pg==", "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9+Pg",
                                        "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9-Pg==", "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9-Pg",
                                        "cGEgc3Mvd8O2cmQrMSE/fj4=", "cGEgc3Mvd8O2cmQrMSE/fj4",
                                        "cGEgc3Mvd8O2cmQrMSE_fj4=", "cGEgc3Mvd8O2cmQrMSE_fj4"}));
    // Without a user, the password's own; one that needs no padding and no letter beyond the common ones once.
    EXPECT_EQ(hubkit::password_forms(std::nullopt, "abc"), (std::vector<std::string>{"abc", "YWJj"}));
    EXPECT_TRUE(hubkit::password_forms(std::string("u"), "").empty());
}

} // namespace hub_link_text_test
} // namespace
