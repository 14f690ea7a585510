#include "platform/http/multipart.h"

#include "platform/http/errors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

namespace vellorin::http {
namespace {

constexpr const char* BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

std::string b(std::string_view s) { return std::string(s); }

// A browser-shaped upload: preamble, a plain field, a file, an epilogue.
const std::string BROWSER_BODY = b("this preamble is ignored\r\n") +
                                 "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
                                 "Content-Disposition: form-data; name=\"canvas_id\"\r\n"
                                 "\r\n"
                                 "cv_1\r\n"
                                 "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
                                 "Content-Disposition: form-data; name=\"file\"; filename=\"a b;c.png\"\r\n"
                                 "Content-Type: image/png\r\n"
                                 "\r\n"
                                 "\x89PNG\r\n\x1a\n\r\n--not-the-boundary\r\n\r" +
                                 std::string("\0\xff", 2) +
                                 "\r\n"
                                 "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n"
                                 "epilogue, also ignored\r\n";
const std::string BROWSER_FILE = "\x89PNG\r\n\x1a\n\r\n--not-the-boundary\r\n\r" + std::string("\0\xff", 2);

MultipartForm parse_in_chunks(std::string_view body, std::size_t chunk, MultipartLimits limits = {}, std::string boundary = BOUNDARY) {
    MultipartParser parser(boundary, limits);
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        parser.feed(body.substr(i, chunk));
    }
    return parser.finish();
}

MultipartForm parse(std::string_view body, std::string boundary = BOUNDARY) { return parse_in_chunks(body, body.size() + 1, {}, boundary); }

// The status a parse fails with, or 0 when it succeeds.
int failure_status(std::string_view body, MultipartLimits limits = {}, std::string boundary = "b") {
    try {
        parse_in_chunks(body, body.size() + 1, limits, boundary);
    } catch (const HttpError& e) {
        return e.status;
    }
    return 0;
}

void expect_browser_form(const MultipartForm& form) {
    ASSERT_EQ(form.parts.size(), 2u);
    const MultipartPart* id = form.field("canvas_id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->data, "cv_1");
    EXPECT_FALSE(id->filename);
    EXPECT_EQ(id->content_type, "text/plain");
    const MultipartPart* file = form.file("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "a b;c.png");
    EXPECT_EQ(file->content_type, "image/png");
    EXPECT_EQ(file->data, BROWSER_FILE);
    EXPECT_EQ(file->headers.get("content-type"), "image/png");
    EXPECT_EQ(form.field("file"), nullptr);
    EXPECT_EQ(form.file("canvas_id"), nullptr);
}

TEST(MultipartParser, ParsesABrowserUploadInOneFeed) { expect_browser_form(parse(BROWSER_BODY)); }

// A boundary, a header terminator or a CRLF split across reads must not change the result.
TEST(MultipartParser, GivesTheSameResultForEverySplitPoint) {
    for (std::size_t cut = 0; cut <= BROWSER_BODY.size(); ++cut) {
        SCOPED_TRACE(cut);
        MultipartParser parser(BOUNDARY);
        parser.feed(std::string_view(BROWSER_BODY).substr(0, cut));
        parser.feed(std::string_view(BROWSER_BODY).substr(cut));
        expect_browser_form(parser.finish());
    }
    for (std::size_t chunk : {1, 2, 3, 5, 13, 41}) {
        SCOPED_TRACE(chunk);
        expect_browser_form(parse_in_chunks(BROWSER_BODY, chunk));
    }
}

TEST(MultipartParser, FollowsTheDelimiterRules) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> data;  // the parts' data, in order
    };
    const std::string cd = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
    const Case cases[] = {
        {"no preamble", "--b\r\n" + cd + "x\r\n--b--", {"x"}},
        {"close without final CRLF", "--b\r\n" + cd + "x\r\n--b--", {"x"}},
        {"transport padding after boundaries", "--b \t\r\n" + cd + "x\r\n--b\t\r\n" + cd + "y\r\n--b-- \r\n", {"x", "y"}},
        {"boundary text not at a line start is content", "--b\r\n" + cd + "a--b\r\n--b--", {"a--b"}},
        {"boundary as a prefix of longer text is content", "--b\r\n" + cd + "a\r\n--bb\r\n--b-x\r\n--b--", {"a\r\n--bb\r\n--b-x"}},
        {"preamble that contains boundary-like text", "x--b\r\n--bc\r\n--b\r\n" + cd + "y\r\n--b--", {"y"}},
        {"empty part data", "--b\r\n" + cd + "\r\n--b--", {""}},
        {"data ending in CR and LF bytes", "--b\r\n" + cd + "a\r\n\r\r\n--b--", {"a\r\n\r"}},
        {"no parts at all", "--b--\r\n", {}},
        {"epilogue that looks like a part", "--b\r\n" + cd + "x\r\n--b--\r\n--b\r\n" + cd + "y\r\n--b--", {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t chunk : {c.body.size() + 1, std::size_t{1}}) {
            MultipartForm form = parse_in_chunks(c.body, chunk, {}, "b");
            std::vector<std::string> got;
            for (const auto& p : form.parts) {
                got.push_back(p.data);
            }
            EXPECT_EQ(got, c.data);
        }
    }
}

TEST(MultipartParser, ReadsNamesFromContentDisposition) {
    struct Case {
        const char* disposition;
        const char* name;
        std::optional<std::string> filename;
    };
    const Case cases[] = {
        {R"(form-data; name="file"; filename="photo.png")", "file", "photo.png"},
        {R"(form-data; name=plain; filename=a.txt)", "plain", "a.txt"},
        {R"(FORM-DATA ; NAME = "x" ; FILENAME = "y")", "x", "y"},
        {R"(form-data; name="q\"uote\\d"; filename="C:\\dir\\a.png")", "q\"uote\\d", "C:\\dir\\a.png"},
        {R"(form-data; name="empty"; filename="")", "empty", ""},  // an empty file input
        {R"(form-data; name="f"; filename="fallback.png"; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.png)", "f", "\xE4\xBD\xA0\xE5\xA5\xBD.png"},
        {R"(form-data; name="f"; filename*=utf-8'en'a%20b.png)", "f", "a b.png"},
        {R"(form-data; name="f"; filename*=iso-8859-1''caf%E9.txt)", "f", "caf\xC3\xA9.txt"},
        {R"(form-data; name="f"; filename="kept.png"; filename*=UTF-8''bad%zz)", "f", "kept.png"},
        {R"(form-data; name="f"; filename="kept.png"; filename*=koi8-r''%C1)", "f", "kept.png"},
        {R"(form-data; name="f"; filename="\xE4\xBD\xA0.png")", "f", "\\xE4\\xBD\\xA0.png"},
        {R"(form-data; name*=UTF-8''n%C3%A4me)", "n\xC3\xA4me", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition);
        std::string body = b("--b\r\nContent-Disposition: ") + c.disposition + "\r\n\r\ndata\r\n--b--";
        MultipartForm form = parse(body, "b");
        ASSERT_EQ(form.parts.size(), 1u);
        EXPECT_EQ(form.parts[0].name, c.name);
        EXPECT_EQ(form.parts[0].filename, c.filename);
    }
}

TEST(MultipartParser, KeepsRawUtf8FileNamesAndFoldedHeaders) {
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"f\";\r\n filename=\"\xE5\x9B\xBE.png\"\r\n"
        "Content-Type:image/webp\r\nX-Extra:  padded  \r\n\r\nd\r\n--b--";
    MultipartForm form = parse(body, "b");
    ASSERT_EQ(form.parts.size(), 1u);
    EXPECT_EQ(form.parts[0].filename, "\xE5\x9B\xBE.png");
    EXPECT_EQ(form.parts[0].content_type, "image/webp");
    EXPECT_EQ(form.parts[0].headers.get("x-extra"), "padded");
}

TEST(MultipartParser, RefusesMalformedBodies) {
    const std::string cd = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"empty body", ""},
        {"no boundary at all", "just some text"},
        {"no close delimiter", "--b\r\n" + cd + "x\r\n--b\r\n" + cd + "y"},
        {"ends inside the headers", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n"},
        {"ends right after a boundary", "--b\r\n" + cd + "x\r\n--b"},
        {"missing Content-Disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
        {"empty header block", "--b\r\n\r\nx\r\n--b--"},
        {"Content-Disposition without a name", "--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--b--"},
        {"header line without a colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--"},
        {"continuation line first", "--b\r\n name=x\r\n\r\nx\r\n--b--"},
        {"unterminated quoted name", "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b--"},
        {"text after padding on a boundary line", "--b  x\r\n" + cd + "x\r\n--b--"},
        {"CR without LF on a boundary line", "--b\rx" + cd + "x\r\n--b--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_status(c.body), 400);
    }
}

TEST(MultipartParser, EnforcesLimitsWhileFeeding) {
    MultipartLimits limits;
    limits.max_parts = 2;
    limits.max_file_bytes = 10;
    limits.max_field_bytes = 4;
    limits.max_header_bytes = 64;
    auto field = [](const std::string& data) { return "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + data + "\r\n"; };
    auto file = [](const std::string& data) {
        return "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" + data + "\r\n";
    };
    EXPECT_EQ(failure_status(field("1234") + file("0123456789") + "--b--", limits), 0);  // exactly at the limits
    EXPECT_EQ(failure_status(field("12345") + "--b--", limits), 413);
    EXPECT_EQ(failure_status(file("0123456789A") + "--b--", limits), 413);
    EXPECT_EQ(failure_status(field("1") + field("2") + field("3") + "--b--", limits), 413);
    EXPECT_EQ(failure_status("--b\r\nContent-Disposition: form-data; name=\"" + std::string(80, 'n') + "\"\r\n\r\nx\r\n--b--", limits),
              413);

    // The limit trips on the bytes that pass it, long before the upload is complete.
    MultipartParser parser("b", limits);
    parser.feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n");
    try {
        parser.feed(std::string(1000, 'z'));
        ADD_FAILURE() << "oversized file accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 413);
    }
    // Headers that never end trip their limit too, instead of growing without bound.
    MultipartParser headers("b", limits);
    headers.feed("--b\r\nX: ");
    EXPECT_THROW(headers.feed(std::string(100, 'h')), HttpError);
}

// Content made of near-delimiters, fed in odd chunk sizes, still splits exactly at the real ones.
TEST(MultipartParser, HandlesLargeInputsFullOfNearDelimiters) {
    std::string noise;
    while (noise.size() < 300'000) {
        noise += "\r\n--bound\r\n--boun\r\r\n-";
    }
    std::string body = "--boundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n\r\n" + noise +
                       "\r\n--boundary\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nend\r\n--boundary--";
    for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, body.size()}) {
        SCOPED_TRACE(chunk);
        MultipartForm form = parse_in_chunks(body, chunk, {}, "boundary");
        ASSERT_EQ(form.parts.size(), 2u);
        EXPECT_EQ(form.parts[0].data, noise);
        EXPECT_EQ(form.parts[1].data, "end");
    }
}

// With a spool directory the file part goes to disk as it arrives; wherever the body is cut (in
// the file's own near-delimiters, inside the boundary, inside the header terminator) the file on
// disk holds exactly the content, the field stays in memory, and the file goes with the form.
TEST(MultipartParser, SpoolsFileParts) {
    const auto dir = std::filesystem::temp_directory_path() / ("vellorin-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<std::filesystem::path> seen;
    for (std::size_t cut = 0; cut <= BROWSER_BODY.size(); ++cut) {
        SCOPED_TRACE(cut);
        MultipartParser parser(BOUNDARY, {}, dir);
        parser.feed(std::string_view(BROWSER_BODY).substr(0, cut));
        parser.feed(std::string_view(BROWSER_BODY).substr(cut));
        MultipartForm form = parser.finish();
        const MultipartPart* file = form.file("file");
        ASSERT_TRUE(file && file->file);
        EXPECT_EQ(read(file->file->path()), BROWSER_FILE);
        EXPECT_EQ(file->size, BROWSER_FILE.size());
        EXPECT_EQ(file->data, "");
        EXPECT_EQ(std::filesystem::status(file->file->path()).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(form.field("canvas_id")->data, "cv_1");
        seen.push_back(file->file->path());
    }
    for (const auto& p : seen) {
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
    }

    // A parse that fails midway leaves nothing behind.
    MultipartLimits small;
    small.max_file_bytes = 10;
    {
        MultipartParser parser("b", small, dir);
        parser.feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n12345");
        EXPECT_FALSE(std::filesystem::is_empty(dir));
        EXPECT_THROW(parser.feed("67890123456789"), HttpError);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // So does one that is never finished (the client went away).
    {
        MultipartParser parser("b", {}, dir);
        parser.feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\npartial");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // A spool folder that cannot be written is a server failure, not a bad request.
    MultipartParser missing("b", {}, dir / "gone");
    EXPECT_THROW(
        try { missing.feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n"); } catch (const HttpError& e) {
            EXPECT_EQ(e.status, 500);
            throw;
        },
        HttpError);
    std::filesystem::remove_all(dir);
}

TEST(MultipartBoundary, ExtractsOnlyUsableBoundaries) {
    struct Case {
        const char* content_type;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryabc", "----WebKitFormBoundaryabc"},
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"quoted boundary\"", "quoted boundary"},
        {"multipart/form-data;boundary=x", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"unterminated", std::nullopt},
        {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
        {"multipart/form-data; boundary=bad\"char", std::nullopt},
        {"multipart/mixed; boundary=x", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(multipart_boundary(c.content_type), c.want);
    }
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'a')), std::string(70, 'a'));
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}

}  // namespace
}  // namespace vellorin::http
