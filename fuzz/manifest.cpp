// An extension's manifest.json as the load check reads it, in a folder that holds a few
// files. A manifest the check accepts may name no file that is not there: its worker, its
// icons and its popup are looked up here as the browser reads the manifest (the last of the
// members that share a key counts), each by its exact bytes.
#include <simdjson.h>
#include <sys/stat.h>

#include <cstdint>

#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "fuzz/support.hpp"

using namespace morvika;
namespace fs = std::filesystem;
namespace dom = simdjson::dom;

namespace {

// The last member named key, as the browser keeps it.
bool last(dom::element e, std::string_view key, dom::element& out) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return false;
  bool found = false;
  for (auto field : o) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

// Whether name (relative to root, leading "/" allowed) is a regular file there, the name
// passed to the system whole.
bool there(const fs::path& root, std::string_view name) {
  while (name.starts_with('/'))
    name.remove_prefix(1);
  if (name.empty() || name.ends_with('/') || name.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string path = root.string() + "/" + std::string(name);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void mustBeThere(const fs::path& root, dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    if (!there(root, s)) __builtin_trap();  // accepted, naming a file that is not there
    return;
  }
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return;
  for (auto field : o) {
    dom::element v;
    if (last(e, field.key, v)) mustBeThere(root, v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzz::scratch() / "ext";
  static const bool made = [&] {
    fs::create_directories(root / "js");
    fuzz::write(root / "bg.js", "//");
    fuzz::write(root / "bg.js.", "//");
    fuzz::write(root / "js/app.js", "//");
    fuzz::write(root / "i.png", "png");
    fuzz::write(root / "p.html", "<p>");
    return true;
  }();
  (void)made;
  const std::string_view in = fuzz::text(data, size);
  fuzz::write(root / "manifest.json", in);
  if (!std::holds_alternative<extcheck::Facts>(
          extcheck::Check(root.string(), settings::kExtensionID))) {
    return 0;
  }
  std::string_view bytes = in;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  dom::parser parser;
  dom::element doc, e, inner;
  if (parser.parse(bytes.data(), bytes.size()).get(doc) != simdjson::SUCCESS) __builtin_trap();
  if (last(doc, "background", e) && last(e, "service_worker", inner)) mustBeThere(root, inner);
  if (last(doc, "icons", e)) mustBeThere(root, e);
  if (last(doc, "action", e) && last(e, "default_popup", inner)) mustBeThere(root, inner);
  if (last(doc, "options_page", e)) mustBeThere(root, e);
  return 0;
}
