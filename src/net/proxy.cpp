/*
 * Turns the proxy part of the settings into a ProxyMode and checks the address typed for manual
 * mode. proxy_from_settings picks the mode and runs parse_proxy_url for "manual" purely as a
 * check: the mode keeps the trimmed text, not the parsed parts. The names from text() and
 * route_label() carry no address, so log lines can use them.
 */
#include "net/proxy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/unicode.hpp"

namespace dovize::net {

const char* ProxyMode::text() const {
  switch (kind) {
    case Kind::Auto:
      return "auto";
    case Kind::System:
      return "system";
    case Kind::Manual:
      return "manual";
    case Kind::None:
      return "none";
  }
  return "auto";
}

const char* ProxyMode::route_label() const {
  switch (kind) {
    case Kind::Auto:
      return "auto_system";
    case Kind::System:
      return "system";
    case Kind::Manual:
      return "manual";
    case Kind::None:
      return "direct";
  }
  return "auto_system";
}

Result<ParsedProxyUrl> parse_proxy_url(const std::string& text) {
  std::string trimmed(unicode::trim(text));
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) return err("代理地址格式无效");
  // The view points into `trimmed`, so that string has to outlive every use of `u`.
  boost::urls::url_view u = *parsed;
  std::string scheme = unicode::ascii_lower(std::string(u.scheme()));
  bool special = scheme == "http" || scheme == "https";
  std::string host = u.has_authority() ? std::string(u.encoded_host_address()) : std::string();
  if (host.empty()) {
    // The special schemes cannot be written without a host at all.
    if (special && u.has_authority()) return err("代理地址格式无效");
    return err("代理地址缺少主机");
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return err("不支持的代理协议: " + scheme);
  // The address comes without the brackets of an IPv6 literal, so ::1 is stored as [::1].
  if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  if (special) host = unicode::ascii_lower(host);

  ParsedProxyUrl out;
  out.scheme = scheme;
  out.host = host;
  out.username = std::string(u.encoded_user());
  if (u.has_password()) out.password = std::string(u.encoded_password());
  if (u.has_port() && !u.port().empty()) {
    unsigned long port = 0;
    for (char c : u.port()) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Tested at each digit, so a long digit string stops before the sum can overflow: 65536
      // fails at its last digit, when 6553 * 10 + 6 passes the limit.
      if (port > 65535) return err("代理地址格式无效");
    }
    out.port = static_cast<uint16_t>(port);
  } else if (scheme == "socks5" || scheme == "socks5h") {
    return err("代理地址缺少端口");
  } else {
    // An address that ends in a bare colon gets here too, since an empty port counts as none.
    out.port = scheme == "http" ? 80 : 443;
  }
  return out;
}

Result<ProxyMode> proxy_from_settings(const std::optional<ProxySettings>& network) {
  if (!network) return ProxyMode::auto_mode();
  std::string mode(unicode::trim(network->proxy_mode.value_or("auto")));
  // A blank mode counts as automatic; the names are compared exactly, so "Manual" ends in the
  // error below.
  if (mode.empty() || mode == "auto") return ProxyMode::auto_mode();
  if (mode == "system") return ProxyMode::system();
  if (mode == "none") return ProxyMode::none();
  if (mode == "manual") {
    std::string url(unicode::trim(network->proxy_url.value_or("")));
    if (url.empty()) return err("自定义代理地址不能为空");
    DOVIZE_TRY(parse_proxy_url(url));
    return ProxyMode::manual(url);
  }
  return err("不支持的代理模式: " + mode);
}

}  // namespace dovize::net
