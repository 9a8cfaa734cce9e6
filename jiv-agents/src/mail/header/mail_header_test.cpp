/*
 * Holds the mail text functions to exact results on small literal inputs: telling header, release
 * and container text apart, writing headers and summaries, then pulling ids, bodies and senders
 * back out. The table-driven tests stream the input, so a failure shows which row broke. Tests
 * keep no state between them and share only a separator, one valid id and a small header builder.
 */
#include "mail/header/mail_header.h"

#include <gtest/gtest.h>

using namespace jiv::mail_header;

// An id passes as "jvmail-" with twelve hex digits of either case, or as "msg-" with something
// after it. The sender may not be empty or hold a space, and a third field, once begun, may not be
// blank. After the closing backtick only the " ⏎ " marker may follow, so " trailing" spoils an
// otherwise good line.
TEST(MailHeader, HeaderLines) {
  const std::string dot = " \xc2\xb7 ";
  const std::pair<std::string, bool> cases[] = {
      {"`@ana" + dot + "jvmail-0123456789ab`", true},
      {"  `ana" + dot + "jvmail-0123456789AB" + dot + "fix the build`  ", true},
      {"`@ana" + dot + "msg-1`", true},
      {"`@ana" + dot + "msg-`", false},
      {"`@ana" + dot + "jvmail-0123`", false},
      {"`@" + dot + "jvmail-0123456789ab`", false},
      {"`a b" + dot + "jvmail-0123456789ab`", false},
      {"`@ana" + dot + "jvmail-0123456789ab" + dot + "  `", false},
      {"`@ana" + dot + "jvmail-0123456789ab` \xe2\x8f\x8e body", true},
      {"`@ana" + dot + "jvmail-0123456789ab` trailing", false},
      {"@ana" + dot + "jvmail-0123456789ab", false},
      {"`@ana jvmail-0123456789ab`", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_header_line(line), want) << line;
}

// A closing tag counts on its own, in either case. An opening name needs a delimiter or the end of
// the text after it, so "jiv_mailbox" fails while a text cut off right after the name passes.
TEST(MailHeader, LegacyTags) {
  const std::pair<std::string, bool> cases[] = {
      {"hi </JIV_MAIL> there", true}, {"<jiv_mail from=x>", true}, {"<jiv_mail>", true},  {"x <jiv_mail", true},
      {"<jiv_mailbox>", false},       {"jiv_mail", false},         {"<Jiv_Mail\t", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_holds_legacy_tag(text), want) << text;
}

namespace {

const std::string kDot = " \xc2\xb7 ";
const std::string kId = "jvmail-0123456789ab";

// Writes the sender as given, so a caller wanting the "@" form passes "@ana".
std::string hdr(const std::string& sender, const std::string& id = kId) { return "`" + sender + kDot + id + "`"; }

}  // namespace

// Eleven digits, thirteen digits and a final "g" all fail. "@@ana" passes, but "@" alone leaves no
// sender. Trimming covers the ideographic space (U+3000) and a trailing carriage return, and the
// third field may itself hold the separator.
TEST(MailHeader, MoreHeaderLines) {
  const std::pair<std::string, bool> cases[] = {
      {hdr("@ana", "jvmail-0123456789Ab"), true}, {hdr("@ana", "jvmail-0123456789a"), false},
      {hdr("@ana", "jvmail-0123456789abc"), false}, {hdr("@ana", "jvmail-0123456789ag"), false},
      {hdr("@@ana"), true},                        {hdr("@"), false},
      {"x" + hdr("@ana"), false},                  {"\xe3\x80\x80" + hdr("ana") + "\r", true},
      {"`@ana" + kDot + kId + kDot + "a" + kDot + "b`", true},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_header_line(line), want) << line;
}

TEST(MailHeader, RenderHeader) {
  EXPECT_EQ(render_header(false, "ana", kId, std::nullopt), "`@ana" + kDot + kId + "`");
  EXPECT_EQ(render_header(false, "ana", kId, "fix it"), "`@ana" + kDot + kId + kDot + "fix it`");
  EXPECT_EQ(render_header(true, "ana", kId, std::nullopt), "`ana" + kDot + kId + "`");
  // The "@" is added without checking for one already there, so the sender "@ana" comes out
  // doubled.
  EXPECT_EQ(render_header(false, "@ana", kId, std::nullopt), "`@@ana" + kDot + kId + "`");
}

// A full stop inside "a.b" or after "e.g" does not end the sentence, while "What?" ends it even
// before a lower-case word. Twenty words are cut to twelve; three words stay under the limit and
// keep their inner spacing.
TEST(MailHeader, Summaries) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \n\t ", "(empty)"},
      {"First one. Second one.", "First one."},
      {"Use e.g. this one! Then more", "Use e.g. this one!"},
      {"Run `make`. Then test", "Run 'make'."},
      {"What? yes", "What?"},
      {"a.b is a name", "a.b is a name"},
      {"line one\r\nline two", "line one"},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20",
       "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"},
      {"  two   spaced  words  ", "two   spaced  words"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(summary_of(body), want) << body;
}

TEST(MailHeader, ThirdFieldAndHeaderSummary) {
  EXPECT_EQ(header_third_field(std::string("  topic  "), " "), "topic");
  EXPECT_EQ(header_third_field(std::nullopt, ""), "(empty)");
  EXPECT_EQ(header_third_field(std::string("   "), ""), "(empty)");
  // A non-blank body suppresses the field even when a subject was given.
  EXPECT_EQ(header_third_field(std::string("topic"), "body"), std::nullopt);
  // The span closes at the last backtick, not the first inner one, so the field is read whole
  // before its backticks become apostrophes.
  EXPECT_EQ(header_summary("`@ana" + kDot + kId + kDot + "say `hi`` "), "say 'hi'");
  EXPECT_EQ(header_summary("`@ana" + kDot + kId + kDot + "a" + kDot + "b`"), "a" + kDot + "b");
  EXPECT_EQ(header_summary(hdr("@ana")), std::nullopt);
}

TEST(MailHeader, StripLeadingHeader) {
  // The text is a named local because the returned views point into it and are read in later
  // statements.
  const std::string turn = hdr("@ana") + "\r\nhello\n";
  auto [body, head] = strip_leading_header(turn);
  EXPECT_EQ(body, "hello\n");
  EXPECT_EQ(head, std::optional<std::string_view>(hdr("@ana") + "\r"));
  auto lone = hdr("@ana");
  auto [b2, h2] = strip_leading_header(lone);
  EXPECT_EQ(b2, lone);
  EXPECT_FALSE(h2);
  // Only the first line is considered, so a header further down stays in the body.
  const std::string later = "plain\n" + hdr("@ana");
  auto [b3, h3] = strip_leading_header(later);
  EXPECT_EQ(b3, "plain\n" + hdr("@ana"));
  EXPECT_FALSE(h3);
}

// The count must be plain digits above zero that fit 64 bits: "+2" fails, and twenty nines give
// none instead of wrapping. Zero minutes is allowed, but the digits and the final "m" are both
// required, as is a range after "sent". A fourth field fails the line.
TEST(MailHeader, ReleaseLines) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"2 held messages" + kDot + "sent 09:14 to 09:20" + kDot + "held 7m", 2},
      {"  1 held messages" + kDot + "sent x" + kDot + "held 0m ", 1},
      {"0 held messages" + kDot + "sent 09:14" + kDot + "held 7m", std::nullopt},
      {"2 held messages" + kDot + "sent 09:14" + kDot + "held m", std::nullopt},
      {"2 held messages" + kDot + "sent 09:14" + kDot + "held 7", std::nullopt},
      {"2 held messages" + kDot + "sent 09:14" + kDot + "held 7m" + kDot + "xm", std::nullopt},
      {"2 held messages" + kDot + "sent" + kDot + "held 7m", std::nullopt},
      {"+2 held messages" + kDot + "sent 1" + kDot + "held 7m", std::nullopt},
      {"99999999999999999999 held messages" + kDot + "sent 1" + kDot + "held 7m", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(held_release_count(line), want) << line;
}

// Leading blank lines are skipped before the first line is judged. An opening container decides
// first, so a header on the line below it does not make the text a Header, and a legacy tag needs
// neither an id nor a closing tag.
TEST(MailHeader, Classify) {
  const std::pair<std::string, MailFraming> cases[] = {
      {"<jiv_mail id=\"x\">hi</jiv_mail>", MailFraming::LegacyTag},
      {"<JIV_MAIL>hi", MailFraming::LegacyTag},
      {"<jiv_mailbox>", MailFraming::Bare},
      {"\n\n  " + hdr("@ana") + "\nbody", MailFraming::Header},
      {"<cross-session-message from=\"a\">\n" + hdr("@ana"), MailFraming::CrossSession},
      {"1 held messages" + kDot + "sent 09:14" + kDot + "held 1m\n" + hdr("ana") + "\nx", MailFraming::Header},
      {"hello " + hdr("@ana"), MailFraming::Bare},
      {"", MailFraming::Bare},
  };
  // Comparing names makes a mismatch print as words such as "header".
  for (const auto& [text, want] : cases) EXPECT_EQ(framing_name(classify(text)), framing_name(want)) << text;
}

// The name must stand at the start of the text or after a space or tab, so "xid" never answers for
// "id". Names match in either case while the value keeps its own, as "Q" shows. A value without
// its closing quote gives none.
TEST(MailHeader, AttributesAndTags) {
  EXPECT_EQ(attr_in("<jiv_mail xid=\"a\" id=\"b\">", "id"), std::optional<std::string_view>("b"));
  EXPECT_EQ(attr_in("<jiv_mail xid=\"a\">", "id"), std::nullopt);
  EXPECT_EQ(attr_in("<jiv_mail\tID=\"Q\">", "id"), std::optional<std::string_view>("Q"));
  EXPECT_EQ(attr_in("<jiv_mail from=\"a\"\nid=\"b\">", "id"), std::nullopt);
  EXPECT_EQ(attr_in("<jiv_mail id=\"open>", "id"), std::nullopt);
  EXPECT_EQ(attr_in("id=\"first\"", "id"), std::optional<std::string_view>("first"));

  auto tags = legacy_tags("<jiv_mail id=\"1\" from=\"a\" from_session=\"s\" to=\"b\">x</jiv_mail><JIV_MAIL id=\"2\">");
  // Stops the test here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].id, "1");
  EXPECT_EQ(tags[0].from, "a");
  EXPECT_EQ(tags[0].from_session, "s");
  EXPECT_EQ(tags[0].to, "b");
  EXPECT_EQ(tags[1].id, "2");
  EXPECT_FALSE(tags[1].from || tags[1].from_session || tags[1].to);
  // A second tag name inside the first tag's text is found too; one without ">" is not.
  EXPECT_EQ(legacy_tags("<jiv_mail id=\"a\" <jiv_mail id=\"b\">").size(), 2u);
  EXPECT_TRUE(legacy_tags("<jiv_mail id=\"a\"").empty());
}

// The block is found anywhere in a text but needs an id. Stripping also needs the id, and the
// container must span the whole trimmed text; " more" after it leaves everything unchanged.
TEST(MailHeader, PairedContainers) {
  const std::string box = "<jiv_mail id=\"m1\" from=\"a\">\ninner\n</jiv_mail>";
  EXPECT_EQ(paired_envelope_block("pre " + box + " post"), std::optional<std::string_view>(box));
  EXPECT_EQ(paired_envelope_block("<jiv_mail from=\"a\">x</jiv_mail>"), std::nullopt);
  // Only the outside is trimmed; the newlines within the container survive.
  EXPECT_EQ(strip_paired_envelope("\n\n" + box + "\n "), "\ninner\n");
  EXPECT_EQ(strip_paired_envelope(box + " more"), box + " more");
  EXPECT_EQ(strip_paired_envelope("<jiv_mail from=\"a\">x</jiv_mail>"), "<jiv_mail from=\"a\">x</jiv_mail>");
}

// The sender must be the first attribute, after a space and with its quote closed; "to" ahead of
// "from" fails. The space after the tag is not part of the relayed text.
TEST(MailHeader, RelayLines) {
  auto r = relay_parse_line("<jiv_mail from=\"ada\" to=\"b\"> hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "ada");
  EXPECT_EQ(r->second, "hello");
  EXPECT_FALSE(relay_parse_line("<jiv_mailfrom=\"ada\"> hello"));
  EXPECT_FALSE(relay_parse_line("<jiv_mail to=\"b\" from=\"ada\"> hello"));
  EXPECT_FALSE(relay_parse_line("<jiv_mail from=\"ada> hello"));
}

TEST(MailHeader, DeliveredIds) {
  EXPECT_EQ(delivered_msg_id(hdr("@ana") + "\nbody"), kId);
  EXPECT_EQ(delivered_msg_id("  <jiv_mail id=\"m7\">x"), "m7");
  // An empty tag id counts as no delivered id, though ids_in_text keeps it.
  EXPECT_EQ(delivered_msg_id("<jiv_mail id=\"\">x"), std::nullopt);
  EXPECT_EQ(delivered_msg_id("first\n" + hdr("@ana")), std::nullopt);

  const std::string other = "jvmail-aaaaaaaaaaaa";
  EXPECT_EQ(ids_in_text(hdr("@ana") + "\nhi\n" + hdr("bob", other) + "\nyo\n"),
            (std::vector<std::string>{kId, other}));
  // "m1" appears twice because the line pass and the tag pass both report it.
  EXPECT_EQ(ids_in_text("<jiv_mail id=\"m1\">x</jiv_mail>\nsee <jiv_mail id=\"\">"),
            (std::vector<std::string>{"m1", "m1", ""}));
}

// The pane fence goes only when the closing run matches the opening one and ends the text: four
// backticks against three, or a final newline, keep it. A line repeating the summary is dropped
// only when text follows it. Its indentation stays, so "  Ship it." before "more" leaves "  more".
TEST(MailHeader, DisplayBody) {
  const std::pair<std::string, std::string> cases[] = {
      {hdr("@ana") + "\n```jiv-pane\ninner\ntext\n```", "inner\ntext"},
      {hdr("@ana") + "\n````jiv-pane\ninner\n```", "````jiv-pane\ninner\n```"},
      {hdr("@ana") + "\n```jiv-pane\ninner\n```\n", "```jiv-pane\ninner\n```\n"},
      {hdr("@ana") + "\n<jiv_mail id=\"m\">wrapped</jiv_mail>", "wrapped"},
      {"`@ana" + kDot + kId + kDot + "Ship it.`\n  Ship it.\nmore", "  more"},
      {"`@ana" + kDot + kId + kDot + "Ship it.`\nShip it.", "Ship it."},
      {"`@ana" + kDot + kId + kDot + "Ship it.`\nShip it.\n", "Ship it.\n"},
      {"no header", "no header"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(display_body(text), want) << text;
}

TEST(MailHeader, VerifiedSender) {
  // The return type is spelled out because the branches return different types, which deduction
  // would reject.
  auto lookup = [](std::string_view id) -> std::optional<std::string> {
    if (id == kId) return std::string("@ana");
    if (id == "jvmail-bbbbbbbbbbbb") return std::string("ana");
    return std::nullopt;
  };
  // The record says "@ana" here and "ana" in the next check; both verify, so a leading "@" makes
  // no difference.
  EXPECT_EQ(verified_sender("  " + hdr("@ana") + "\nbody", lookup), "ana");
  EXPECT_EQ(verified_sender(hdr("@ana", "jvmail-bbbbbbbbbbbb"), lookup), "ana");
  EXPECT_EQ(verified_sender(hdr("@bob"), lookup), std::nullopt);
  EXPECT_EQ(verified_sender(hdr("@ana", "jvmail-cccccccccccc"), lookup), std::nullopt);
  // Calling an empty std::function would throw, so a null lookup must give none before any call.
  EXPECT_EQ(verified_sender(hdr("@ana"), nullptr), std::nullopt);
}
