/*
 * Builds the navigation bar the board's pages share, serves rendered HTML files with that bar
 * inserted, and decides whether a query string or a write request is acceptable. A page request
 * goes through private_page_response, which checks the token, reads the file and passes its text
 * to with_nav, which splices in the output of nav_fragment. The functions keep no state between
 * calls. Refusals come back as finished plain-text responses, while decoding errors come back as
 * text for the caller to wrap.
 */
#include <cctype>
#include <cstring>

#include "mux/wire/places.h"
#include "home/state_layout/state_layout.h"
#include "os/safe_read/safe_read.h"
#include "web/attention_api/query_string.h"
#include "web/bridge/bridge.h"

namespace jiv::web {

namespace {

// 16 << 20 is 16777216 bytes, the limit handed to the file read.
constexpr std::size_t kPageCap = 16u << 20;

// The returned word serves as link text, as data-page value and as the last segment of the link's
// URL, so it must match a path in the route table, such as "backlog" for "/backlog". The script
// treats "live" specially and maps it to the base path.
const char* page_name(NavPage p) {
  switch (p) {
    case NavPage::live: return "live";
    case NavPage::backlog: return "backlog";
    case NavPage::rundown: return "rundown";
    case NavPage::fleet: return "fleet";
  }
  return "live";
}

Response plain(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), false};
}

// Reading each byte as unsigned makes 0x80 and above compare as greater than 0x7e instead of
// negative. An empty string passes.
bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

std::optional<QueryPairs> decode_pairs(std::string_view query, std::string* error) {
  auto pairs = attention_api::decode_query_pairs(query);
  if (!pairs && error) *error = "malformed query string";
  return pairs;
}

// Fields other than `t` are skipped, so "x=1&x=2&t=a" decodes, while "t=a&t=b" is refused rather
// than picking one of the two. A missing `t` is still a success with an empty optional; the token
// check decides on that.
std::optional<WsQuery> decode_query(std::string_view query, std::string* error) {
  const auto pairs = decode_pairs(query, error);
  if (!pairs) return std::nullopt;
  WsQuery q;
  for (const auto& [key, value] : *pairs) {
    if (key != "t") continue;
    if (q.t) {
      if (error) *error = "duplicate field `t`";
      return std::nullopt;
    }
    q.t = value;
  }
  return q;
}

// Links are written with href "#" and the script fills them in the browser, because the prefix the
// board is served under is known only there. On the live page "/x" becomes base "/x/"; on
// "/x/backlog" the text up to the last slash gives the same "/x/". The token and project are
// carried over from the current URL.
std::string nav_fragment(NavPage current) {
  const std::string cur = page_name(current);
  std::string out = "<nav class=\"jiv-nav\" data-current=\"" + cur + "\" aria-label=\"jiv pages\">";
  out +=
      "<style>:root{--jiv-nav-h:42px}"
      ".jiv-nav{position:sticky;top:0;z-index:1000;display:flex;align-items:center;gap:18px;padding:6px 14px;"
      "background:#14181a;color:#e3e8e4;font:13px/1 system-ui,sans-serif;box-sizing:border-box}"
      ".jiv-nav *{box-sizing:border-box}"
      ".jiv-nav a{color:#b9c2cf;text-decoration:none;display:flex;align-items:center;min-height:30px;padding:0 4px;"
      "border-bottom:2px solid transparent}"
      ".jiv-nav a[aria-current=page]{color:#fff;border-bottom-color:#c99b45}"
      ".jiv-nav a:hover{color:#fff}";
  // The bar is sticky at the top, so the backlog's own .controls are offset by the bar's 42px to
  // stay visible below it.
  if (current == NavPage::backlog) out += ".controls{top:var(--jiv-nav-h)}";
  out += "</style>";
  for (NavPage p : {NavPage::live, NavPage::backlog, NavPage::rundown, NavPage::fleet}) {
    out += "<a data-page=\"";
    out += page_name(p);
    out += "\"";
    if (p == current) out += " aria-current=\"page\"";
    out += " href=\"#\">";
    out += page_name(p);
    out += "</a>";
  }
  out +=
      "<script>(function(){var n=document.querySelector('nav.jiv-nav');if(!n)return;"
      "var p=location.pathname,live=n.getAttribute('data-current')==='live';"
      "var base=live?(p.endsWith('/')?p:p+'/'):p.slice(0,p.lastIndexOf('/')+1);n.dataset.base=base;"
      "var q=new URLSearchParams(location.search),t=q.get('t')||'',pr=q.get('project');"
      "n.querySelectorAll('a[data-page]').forEach(function(a){var g=a.getAttribute('data-page');"
      "a.href=base+(g==='live'?'':g)+'?t='+encodeURIComponent(t)+(pr?'&project='+encodeURIComponent(pr):'');});"
      "})();</script></nav>";
  return out;
}

// Puts the bar right after the opening body tag: "<BODY class=a>hi" becomes that tag, the bar,
// then "hi". Text without such a tag, or whose tag has no ">", gets the bar in front.
std::string with_nav(std::string_view html, NavPage current) {
  std::size_t at = std::string_view::npos;
  // Written as an addition because size() - 5 would wrap around for a text shorter than five
  // bytes.
  for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
    if (html[i] == '<' && std::tolower(static_cast<unsigned char>(html[i + 1])) == 'b' &&
        std::tolower(static_cast<unsigned char>(html[i + 2])) == 'o' &&
        std::tolower(static_cast<unsigned char>(html[i + 3])) == 'd' &&
        std::tolower(static_cast<unsigned char>(html[i + 4])) == 'y') {
      at = i;
      break;
    }
  }
  const std::string nav = nav_fragment(current);
  if (at != std::string_view::npos) {
    const auto close = html.find('>', at);
    if (close != std::string_view::npos) {
      std::string out(html.substr(0, close + 1));
      out += nav;
      out += html.substr(close + 1);
      return out;
    }
  }
  return nav + std::string(html);
}

fs::path fleet_html_path() { return state_layout::place(proto::resolved_state_root(), "fleet.html"); }

Response private_page_response(const fs::path& page, std::string_view hint, const std::optional<std::string>& t,
                               std::string_view token, NavPage current) {
  // The token is checked before the file is touched, so a caller without it cannot learn whether
  // the page exists.
  if (!token_matches(t, token)) return plain(401, "invalid or missing token");
  auto text = safe_read::read_regular(page, kPageCap);
  if (!text) {
    // Only a missing file earns the hint to render it; other read failures are 500, since
    // rendering may not cure them.
    if (text.error().kind == safe_read::ReadError::Kind::missing)
      return plain(404, "page not rendered; run " + std::string(hint));
    return plain(500, "page unreadable: " + text.error().message());
  }
  // The final true sets no_store, which to_http turns into a Cache-Control header, keeping this
  // token-gated page out of caches.
  return Response{200, "text/html; charset=utf-8", with_nav(*text, current), true};
}

// Returns the refusal, or none when the write may go on. Host must be present and name loopback,
// which stops a page that reaches this port under a foreign host name.
std::optional<Response> write_guard(const std::optional<std::string>& host, const std::optional<std::string>& origin,
                                    bool writable) {
  if (!writable) return plain(403, "the bridge is read-only: it is not bound to loopback");
  if (!host || !visible_ascii(*host) || !names_loopback(*host)) return plain(403, "write refused: Host does not name loopback");
  if (!origin || !visible_ascii(*origin)) return std::nullopt;
  if (!origin->starts_with("http://") || !names_loopback(std::string_view(*origin).substr(7)))
    return plain(403, "write refused: Origin does not name loopback");
  return std::nullopt;
}

}  // namespace jiv::web
