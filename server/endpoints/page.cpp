// The subscription page: a user enters the code the tool printed and gets the feed address, its
// QR code and the nodes in it. Everything renders on the server; the one inline script only adds
// copying and reading a code from the fragment, and is allowed by its hash alone.
#include <qrencode.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "server/endpoints/handlers.hpp"
#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"
#include "server/endpoints/secrets.hpp"

namespace quarlo::server {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;margin:0;padding:1rem;color:#1b1b1b;background:#fafafa;line-height:1.5}"
    "main{max-width:60rem;margin:0 auto}h1{font-size:1.4rem}"
    "form,.feed{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center}"
    "input{flex:1 1 16rem;min-width:0;font:inherit;padding:.4rem;border:1px solid #888;border-radius:4px}"
    "button{font:inherit;padding:.4rem 1rem;border:0;border-radius:4px;background:#1f5fbf;color:#fff}"
    ".qr{width:15rem;max-width:100%;margin:1rem 0;background:#fff}"
    ".nodes{overflow-x:auto}table{border-collapse:collapse;width:100%;font-size:.9rem}"
    "th,td{border-bottom:1px solid #ddd;padding:.3rem .5rem;text-align:left;white-space:nowrap}"
    ".note{color:#555}";

constexpr std::string_view kScript =
    "(function(){"
    "var f=document.getElementById('lookup');"
    "if(f&&location.hash.length>1){var c='';try{c=decodeURIComponent(location.hash.slice(1));}catch(e){}"
    "history.replaceState(null,'',location.pathname+location.search);"
    "if(c){f.elements.code.value=c;f.submit();}}"
    "var b=document.getElementById('copy'),t=document.getElementById('feed');"
    "if(b&&t){b.hidden=false;b.addEventListener('click',function(){"
    "var done=function(){b.textContent='\u5df2\u590d\u5236';};"
    "var old=function(){t.select();document.execCommand('copy');done();};"
    "if(navigator.clipboard){navigator.clipboard.writeText(t.value).then(done,old);}else{old();}});}"
    "})();";

std::string base64(const Digest& d) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < d.size(); i += 3) {
    const unsigned v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  const std::size_t left = d.size() - i;  // 32 bytes: two are left
  if (left > 0) {
    const unsigned v = (d[i] << 16) | (left > 1 ? d[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Nothing but the page's own style and script runs; no outside source, no framing, no form
// posting elsewhere.
const std::string& contentSecurityPolicy() {
  static const std::string csp = "default-src 'none'; script-src 'sha256-" + base64(sha256(kScript)) +
                                 "'; style-src 'sha256-" + base64(sha256(kStyle)) +
                                 "'; img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
  return csp;
}

}  // namespace

std::string qrSvg(std::string_view text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(std::string(text).c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!qr) return "";
  constexpr int kQuiet = 4;  // the margin readers need around the symbol
  const int width = qr->width, size = width + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (qr->data[y * width + x] & 1) {
        path += 'M';
        path += std::to_string(x + kQuiet);
        path += ' ';
        path += std::to_string(y + kQuiet);
        path += "h1v1h-1z";
      }
  const std::string n = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" id=\"qr\" viewBox=\"0 0 " + n + " " + n +
         "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR\"><rect width=\"" + n + "\" height=\"" + n +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

namespace {

std::string document(std::string_view title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
         escapeHtml(title) + "</title><style>" + std::string(kStyle) + "</style></head><body><main>" + body +
         "</main><script>" + std::string(kScript) + "</script></body></html>\n";
}

Reply page(int status, std::string_view title, const std::string& body) {
  Reply r{status, std::string(kHtml), document(title, body), {}, nullptr};
  r.headers = {{"Content-Security-Policy", contentSecurityPolicy()},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"},
               {"Cache-Control", "no-store"}};
  return r;
}

std::string form(std::string_view note) {
  std::string out = "<h1>\u751f\u6210\u8ba2\u9605</h1>";
  if (!note.empty()) out += "<p class=\"note\" id=\"note\">" + escapeHtml(note) + "</p>";
  return out + "<form id=\"lookup\" method=\"post\" action=\"" + std::string(kPagePath) +
         "\"><label for=\"code\">\u8ba2\u9605\u6388\u6743\u7801</label>"
         "<input id=\"code\" name=\"code\" autocomplete=\"off\" spellcheck=\"false\" required>"
         "<button type=\"submit\">\u67e5\u770b\u8ba2\u9605</button></form>";
}

// Where clients reach this server: the operator's public address, else what the request came to.
std::string feedBase(const Service& service, const Request& request) {
  if (!service.config.publicUrl.empty()) return service.config.publicUrl;
  bool plain = !request.host.empty() && request.host.size() <= 255;
  for (unsigned char c : request.host)
    plain = plain && (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
  return plain ? std::string(request.tls ? "https://" : "http://") + request.host : "";
}

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string utcTime(std::int64_t nanos) {
  const std::string t = net::formatRfc3339(timeFromNanos(nanos));  // 2026-01-02T03:04:05Z
  return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

std::string nodeRows(const std::vector<model::Result>& nodes) {
  std::string rows;
  for (const auto& n : nodes) {
    std::string place;
    for (const std::string* part : {&n.Region, &n.Country, &n.City})
      if (!part->empty()) place += (place.empty() ? "" : " / ") + *part;
    rows += "<tr class=\"node\"><td>" + escapeHtml(n.Ip) + "</td><td>" + std::to_string(n.Port) + "</td><td>" +
            (n.TLS ? "\u662f" : "\u5426") + "</td><td class=\"dc\">" + escapeHtml(n.DataCenter) +
            "</td><td class=\"place\">" + escapeHtml(place) + "</td><td>" +
            fixed(static_cast<double>(n.TcpDuration) / 1e6, 0) + " ms</td><td>" + fixed(n.DownloadSpeed, 1) +
            " KB/s</td></tr>";
  }
  return rows;
}

Reply subscriptionShown(const Service& service, const Call& call, const std::string& code,
                        const StoredSubscription& sub) {
  const std::string feed = feedBase(service, call.request) + std::string(kListPrefix) + code;
  const auto nodes = storedNodes(sub.ip, sub.nodes);
  std::string body =
      "<h1>\u60a8\u7684\u8ba2\u9605</h1><label for=\"feed\">\u8ba2\u9605\u5730\u5740</label>"
      "<div class=\"feed\"><input id=\"feed\" readonly value=\"" +
      escapeHtml(feed) + "\"><button id=\"copy\" type=\"button\" hidden>\u590d\u5236</button></div>" + qrSvg(feed) +
      "<p class=\"note\">\u66f4\u65b0\u65f6\u95f4 <span id=\"updated\">" + utcTime(sub.updatedNanos) + "</span></p>";
  if (nodes.empty()) {
    body += "<p id=\"empty\">\u8be5\u8ba2\u9605\u4e2d\u6ca1\u6709\u8282\u70b9</p>";
  } else {
    body +=
        "<div class=\"nodes\"><table id=\"nodes\"><thead><tr><th>\u5730\u5740</th><th>\u7aef\u53e3</th>"
        "<th>TLS</th><th>\u6570\u636e\u4e2d\u5fc3</th><th>\u5730\u533a / \u56fd\u5bb6 / \u57ce\u5e02</th>"
        "<th>\u8fde\u63a5\u65f6\u95f4</th><th>\u901f\u5ea6</th></tr></thead><tbody>" +
        nodeRows(nodes) + "</tbody></table></div>";
  }
  return page(200, "\u60a8\u7684\u8ba2\u9605", body);
}

}  // namespace

Reply subscriptionPage(const Service& service, const Call& call) {
  const Request& r = call.request;
  if (r.method == "GET") return page(200, "\u751f\u6210\u8ba2\u9605", form(""));
  // The form posts the code, so it never stands in a URL that is logged, kept in the history or
  // sent onward.
  std::string code;
  std::string_view body = r.body;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.starts_with("code=")) code = formDecode(pair.substr(5)).value_or("");
  }
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.pop_back();
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front()))) code.erase(0, 1);
  auto found = findSubscription(service, r, code);
  if (!found) {
    Reply failed = page(503, "\u670d\u52a1\u6682\u4e0d\u53ef\u7528",
                        form("\u670d\u52a1\u6682\u4e0d\u53ef\u7528\uff0c\u8bf7\u7a0d\u540e\u518d\u8bd5"));
    failed.note = found.error();
    return failed;
  }
  switch (found->outcome) {
    case Lookup::kFound: return subscriptionShown(service, call, code, found->subscription);
    case Lookup::kSlowed:
      return page(429, "\u8bf7\u7a0d\u540e\u518d\u8bd5",
                  form("\u5c1d\u8bd5\u6b21\u6570\u8fc7\u591a\uff0c\u8bf7\u7a0d\u540e\u518d\u8bd5"));
    case Lookup::kAbsent: break;
  }
  return page(404, "\u672a\u627e\u5230\u8ba2\u9605",
              form("\u672a\u627e\u5230\u8be5\u6388\u6743\u7801\u5bf9\u5e94\u7684\u8ba2\u9605"));
}

}  // namespace quarlo::server
