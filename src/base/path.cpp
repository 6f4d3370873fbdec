/*
 * Lexical path cleaning by POSIX or Windows rules. clean_with does the element-by-element work for
 * one separator. clean_windows first turns "/" into "\" and splits off the volume found by
 * volume_len, so that clean_with never sees it. clean_for and join_for pick the rules by a system
 * name, and the host variants pass the built-for name from build_settings.
 */
#include "base/path.hpp"

#include <vector>

#include "build_settings.hpp"

namespace morvika::base {

namespace {

std::string clean_with(std::string_view path, char sep, std::string_view volume) {
  const bool rooted = !path.empty() && path.front() == sep;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find(sep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it unless that element is itself a kept "..". At the
      // root a leading ".." is dropped, while a relative path keeps it: "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out(volume);
  if (rooted) out.push_back(sep);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(sep);
    out.append(parts[k]);
  }
  // When nothing is left after the volume and there is no root, the result is "." instead of
  // empty: "a/.." gives ".", and "C:" gives "C:.".
  if (out.size() == volume.size() && !rooted) out.push_back('.');
  return out;
}

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

// Length of the volume name at the start of a Windows path: "C:" or "\\host\share".
std::size_t volume_len(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  // A UNC prefix needs two separators and a host that starts with neither a separator nor ".". A
  // host with no share after it gives 0.
  if (p.size() >= 3 && is_sep(p[0]) && is_sep(p[1]) && !is_sep(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !is_sep(p[n]))
      ++n;  // host
    if (n < p.size()) {
      ++n;
      if (n < p.size() && !is_sep(p[n])) {
        while (n < p.size() && !is_sep(p[n]))
          ++n;  // share
        return n;
      }
    }
  }
  return 0;
}

}  // namespace

std::string clean_posix(std::string_view path) {
  return clean_with(path, '/', "");
}

std::string clean_windows(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const std::size_t vol = volume_len(p);
  std::string volume = p.substr(0, vol);
  std::string rest = p.substr(vol);
  // A lone "\\host\share" is returned as is rather than getting a trailing ".".
  if (vol > 2 && rest.empty()) return volume;  // a bare UNC share
  std::string out = clean_with(rest, '\\', volume);
  return out;
}

std::string clean_for(std::string_view goos, std::string_view path) {
  return goos == "windows" ? clean_windows(path) : clean_posix(path);
}

bool is_absolute_for(std::string_view goos, std::string_view path) {
  if (goos != "windows") return path.starts_with('/');
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return true;
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive && path[1] == ':' && sep(path[2]);
}

std::string clean_host(std::string_view path) {
  return clean_for(settings::kGOOS, path);
}

std::string join_for(std::string_view goos, std::initializer_list<std::string_view> parts) {
  const char sep = goos == "windows" ? '\\' : '/';
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back(sep);
    joined.append(part);
  }
  // When every part is empty the result is "" rather than the "." cleaning would give.
  if (joined.empty()) return "";
  return clean_for(goos, joined);
}

std::string join_host(std::initializer_list<std::string_view> parts) {
  return join_for(settings::kGOOS, parts);
}

}  // namespace morvika::base
