// A whole-process reader of JSON files as simdjson's documentation shows it: each file loaded
// into a padded string and parsed into a DOM by one reused parser, with full validation.
// bench/peers.py times it against a run of the program that scans the same profile files.
//
//   dom_read FILE...
#include <simdjson.h>

#include <cstdio>

int main(int argc, char** argv) {
  simdjson::dom::parser parser;
  for (int i = 1; i < argc; ++i) {
    simdjson::padded_string text;
    simdjson::dom::element root;
    if (simdjson::padded_string::load(argv[i]).get(text) != simdjson::SUCCESS ||
        parser.parse(text).get(root) != simdjson::SUCCESS) {
      std::fprintf(stderr, "dom_read: %s does not parse\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
