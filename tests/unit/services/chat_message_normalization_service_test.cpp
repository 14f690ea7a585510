#include "services/chat_message_normalization_service.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

Json text_part(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json pixels() { return Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}; }
Json ref_part(const std::string& file_id, int w, int h, Json mime) {
    return Json{{"type", "image_ref"}, {"image_ref", {{"file_id", file_id}, {"width", w}, {"height", h}, {"mime_type", mime}}}};
}
Json user(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }

constexpr const char* ONE_TAG = "look\n<input_images><image index=\"1\" file_id=\"im_a.png\" width=\"640\" height=\"480\"/></input_images>";

TEST(ChatMessageNormalization, MessagesThatNeedNoChangeComeBackEqual) {
    const Json cases[] = {
        Json{{"role", "assistant"}, {"name", "planner"}, {"content", Json::array({pixels()})}},
        user("plain <image file_id=\"x.png\" width=\"1\" height=\"1\"/> text"),
        user(Json::array({text_part("hi")})),
        user(Json::array({text_part(ONE_TAG), ref_part("im_a.png", 640, 480, "image/png")})),  // already normalized
        Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "done"}, {"extra", 1}},
    };
    for (const auto& m : cases) {
        EXPECT_EQ(normalize_chat_message(m), m) << m.dump();
    }
}

TEST(ChatMessageNormalization, PixelsBecomeReferencesOrTheMessageIsMarkedLegacy) {
    struct Case {
        const char* name;
        Json in;
        Json want_content;        // null: content must be unchanged
        const char* want_reason;  // null: no legacy keys
    };
    const Json two_images_text = text_part(
        "<image index=\"2\" file_id=\"second.jpg\" width=\"20\" height=\"21\"/>"
        "<IMAGE file_id=\"first.png\" index=\"1\" width=\" 10 \" height=\"11\" />");
    const Case cases[] = {
        {"one tag, one image", user(Json::array({text_part(ONE_TAG), pixels()})),
         Json::array({text_part(ONE_TAG), ref_part("im_a.png", 640, 480, "image/png")}), nullptr},
        {"no tag", user(Json::array({text_part("look"), pixels()})), nullptr, LEGACY_REASON_MISSING_METADATA},
        {"a width with a unit spoils every tag",
         user(Json::array({text_part(std::string(ONE_TAG) + "<image file_id=\"b.png\" width=\"640px\" height=\"1\"/>"), pixels()})),
         nullptr, LEGACY_REASON_MISSING_METADATA},
        {"a tag without a height spoils every tag",
         user(Json::array({text_part(std::string(ONE_TAG) + "<image file_id=\"b.png\" width=\"6\"/>"), pixels()})), nullptr,
         LEGACY_REASON_MISSING_METADATA},
        {"indexes order the pairing, not the text order", user(Json::array({two_images_text, pixels(), pixels()})),
         Json::array({two_images_text, ref_part("first.png", 10, 11, "image/png"), ref_part("second.jpg", 20, 21, "image/jpeg")}), nullptr},
        {"an unknown extension has no media type",
         user(Json::array({text_part("<image file_id=\"scan.zzqx\" width=\"1\" height=\"2\"/>"), pixels()})),
         Json::array({text_part("<image file_id=\"scan.zzqx\" width=\"1\" height=\"2\"/>"), ref_part("scan.zzqx", 1, 2, nullptr)}),
         nullptr},
        {"fewer tags than images", user(Json::array({text_part(ONE_TAG), pixels(), pixels()})), nullptr, LEGACY_REASON_MISSING_METADATA},
        {"an existing reference uses up its tag",
         user(Json::array({text_part(std::string(ONE_TAG) + "<image index=\"2\" file_id=\"b.webp\" width=\"3\" height=\"4\"/>"),
                           ref_part("kept.png", 9, 9, "image/png"), pixels()})),
         Json::array({text_part(std::string(ONE_TAG) + "<image index=\"2\" file_id=\"b.webp\" width=\"3\" height=\"4\"/>"),
                      ref_part("kept.png", 9, 9, "image/png"), ref_part("b.webp", 3, 4, "image/webp")}),
         nullptr},
        {"non-object parts and surplus tags pass",
         user(Json::array({"odd", text_part(std::string(ONE_TAG) + "<image file_id=\"spare.png\" width=\"1\" height=\"1\"/>"), pixels()})),
         Json::array({"odd", text_part(std::string(ONE_TAG) + "<image file_id=\"spare.png\" width=\"1\" height=\"1\"/>"),
                      ref_part("im_a.png", 640, 480, "image/png")}),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = c.in;
        const Json out = normalize_chat_message(c.in);
        EXPECT_EQ(c.in, before);  // the input is never changed
        EXPECT_EQ(out["content"], c.want_content.is_null() ? c.in["content"] : c.want_content);
        if (c.want_reason) {
            EXPECT_EQ(out.value(LEGACY_IMAGE_COMPAT_FLAG, Json()), true);
            EXPECT_EQ(out.value(LEGACY_IMAGE_COMPAT_REASON, Json()), c.want_reason);
        } else {
            EXPECT_FALSE(out.contains(LEGACY_IMAGE_COMPAT_FLAG));
            EXPECT_FALSE(out.contains(LEGACY_IMAGE_COMPAT_REASON));
        }
    }
}

TEST(ChatMessageNormalization, AMessageOnceLegacyLosesItsMarksWhenItNormalizes) {
    Json m = user(Json::array({text_part(ONE_TAG), pixels()}));
    m[LEGACY_IMAGE_COMPAT_FLAG] = true;
    m[LEGACY_IMAGE_COMPAT_REASON] = LEGACY_REASON_MISSING_METADATA;
    m["client_id"] = "kept";
    const Json list = normalize_chat_messages(Json::array({m, Json{{"role", "assistant"}, {"content", "ok"}}}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Json{{"role", "user"},
                             {"content", Json::array({text_part(ONE_TAG), ref_part("im_a.png", 640, 480, "image/png")})},
                             {"client_id", "kept"}}));
    EXPECT_EQ(list[1]["content"], "ok");
    EXPECT_THROW(normalize_chat_messages(m), std::invalid_argument);
}

TEST(ChatMessageNormalization, AFileIdThatIsNoPlainNameIsNeverAReference) {
    // The pixels stay rather than becoming a reference the context builder would refuse.
    const std::string bad_ids[] = {"../secret.png", "dir/a.png", "dir\\a.png", "..", ".", "  ", std::string("a\0.png", 6)};
    for (const auto& bad : bad_ids) {
        SCOPED_TRACE(bad);
        const Json in = user(Json::array({text_part("<image file_id=\"" + bad + "\" width=\"1\" height=\"1\"/>"), pixels()}));
        const Json out = normalize_chat_message(in);
        EXPECT_EQ(out["content"], in["content"]);
        EXPECT_EQ(out.value(LEGACY_IMAGE_COMPAT_REASON, Json()), LEGACY_REASON_MISSING_METADATA);
    }
}

TEST(ImageTagReader, ReadsWellFormedTagsOnly) {
    struct Case {
        const char* text;
        std::vector<std::string> want_ids;  // in index order; empty: no usable description list
    };
    const Case cases[] = {
        {"<image file_id=\"a.png\" width=\"1\" height=\"2\"/>", {"a.png"}},
        {"<image file_id = \"a.png\"\n\twidth=\"1\" height=\"2\"   />", {"a.png"}},
        {"<image file_id=\" a.png \" width=\"+1\" height=\"2\" data-x.y:z=\"q\"/>", {"a.png"}},
        {"<image file_id=\"a.png\" width=\"1\" height=\"2\">", {}},        // not self-closing: plain text
        {"<imagefile_id=\"a.png\" width=\"1\" height=\"2\"/>", {}},        // another tag name
        {"<image_ref file_id=\"a.png\" width=\"1\" height=\"2\" />", {}},  // the context builder's own tag
        {"<image file_id='a.png' width=\"1\" height=\"2\"/>", {}},         // single quotes are not values
        {"<image file_id=\"a>b.png\" width=\"1\" height=\"2\"/>", {}},     // a value holds no '>'
        // The broken opening is text; the tag inside its value counts.
        {"<image file_id=\"<image\" width=\"1\" height=\"2\" x=\"1\"<image file_id=\"b.png\" width=\"1\" height=\"2\"/>", {"b.png"}},
        {"<image file_id=\"a.png\" width=\"1\"height=\"2\"/>", {}},                            // attributes need blanks between
        {"<image file_id=\"a.png\" file_id=\"b.png\" width=\"1\" height=\"2\"/>", {"b.png"}},  // the last value wins
        {"<image file_id=\"\" width=\"1\" height=\"2\"/>", {}},                                // blank id spoils the list
        {"<image file_id=\"a.png\" width=\"1.5\" height=\"2\"/>", {}},
        {"<image file_id=\"a.png\" width=\"1\" height=\"2\" index=\"x\"/>", {}},
        {"<image file_id=\"a.png\" width=\"99999999999999999999\" height=\"2\"/>", {}},
        // Without an index a tag takes its position (3 here); equal indexes keep the text order.
        {"<image file_id=\"b.png\" width=\"1\" height=\"1\" index=\"5\"/><image file_id=\"a.png\" width=\"1\" height=\"1\" index=\"5\"/>"
         "<image file_id=\"c.png\" width=\"1\" height=\"1\"/>",
         {"c.png", "b.png", "a.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> ids;
        for (const auto& d : read_image_descriptions(c.text)) {
            ids.push_back(d.file_id);
        }
        EXPECT_EQ(ids, c.want_ids);
    }
}

TEST(ImageTagReader, FindsTheOneTagAmongManyBrokenOpenings) {
    // Only the last of the openings makes a tag; the reader must find where it starts.
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "<image a=\"";
    }
    text += "\" file_id=\"a.png\" width=\"1\" height=\"2\"/>";
    const auto tags = find_image_tags(text);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0], (ImageTagAttributes{{"a", ""}, {"file_id", "a.png"}, {"width", "1"}, {"height", "2"}}));
}

TEST(ImageTagReader, WholeNumbers) {
    EXPECT_EQ(parse_whole_number(" 640 "), 640);
    EXPECT_EQ(parse_whole_number("-3"), -3);
    EXPECT_EQ(parse_whole_number("+7"), 7);
    for (const char* bad : {"", " ", "640px", "1.0", "+-1", "+ 1", "0x10", "1 2"}) {
        EXPECT_EQ(parse_whole_number(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace vellorin::services
