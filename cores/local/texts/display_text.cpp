#include "local/texts/display_text.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace local_core {

std::string display_text(std::string_view raw) {
    return std::string(
        nuvio::trim(nuvio::printable(nuvio::is_utf8(raw) ? raw : nuvio::utf8_from_latin1(raw))));
}

namespace {

// "http://kitchen:80" and "/a?b" of "http://me:secret@kitchen:80/a?b"; a path is its own rest.
std::pair<std::string, std::string_view> split_location(std::string_view location) {
    constexpr std::string_view kMark = "://";
    const size_t begin = location.find(kMark);
    if (begin == std::string_view::npos || location.find('/') < begin) {
        return {"", location};
    }
    const size_t authority = begin + kMark.size();
    const size_t end = std::min(location.find_first_of("/?#", authority), location.size());
    std::string_view server = location.substr(authority, end - authority);
    server.remove_prefix(server.rfind('@') + 1);  // none: npos + 1
    return {std::string(location.substr(0, authority)).append(server), location.substr(end)};
}

}  // namespace

std::string display_location(std::string_view location) {
    const auto [server, rest] = split_location(location);
    const bool has_query = !server.empty() && rest.find('?') != std::string_view::npos;
    return display_text(server +
                        std::string(rest.substr(0, has_query ? rest.find('?') : rest.size())) +
                        (has_query ? "?..." : ""));
}

std::string display_server(std::string_view address) {
    return display_text(split_location(address).first);
}

}  // namespace local_core
