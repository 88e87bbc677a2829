#pragma once
// One look at a watched web address.
#include <chrono>
#include <optional>
#include <string>

namespace qox::watch {

/// How long one look may take.
inline constexpr std::chrono::milliseconds kProbeLimit{12000};

/// The User-Agent of every look.
inline constexpr const char* kUserAgent = "qox-util (vigia)";

/// Sends one GET to `url` and waits only for the status line and headers
/// (the body is never read; redirects are not followed; proxies come from the
/// environment; TLS is verified). Nothing for a good look (a status below 400,
/// or 401 or 403), else the failure's text: "respondeu <status>", "não
/// respondeu a tempo", "não deu para conectar", or the error's own text cut to
/// 120 characters.
std::optional<std::string> probe_site(const std::string& url, std::chrono::milliseconds limit = kProbeLimit);

}  // namespace qox::watch
