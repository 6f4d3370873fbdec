#include "app/app.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  return morvika::app::realMain(morvika::platform::process_args(argc, argv));
}
