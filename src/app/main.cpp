#include <exception>
#include <ostream>

#include "app/app.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  // Nothing ends the program by an exception: one that gets this far is shown as an error
  // and ends the run with the exit code of a failure.
  try {
    return morvika::app::realMain(morvika::platform::process_args(argc, argv));
  } catch (const std::exception& e) {
    morvika::platform::std_err() << e.what() << '\n' << std::flush;
  } catch (...) {
    morvika::platform::std_err() << "unknown error\n" << std::flush;
  }
  return 4;  // a failure that is not the network's, the signature's or a permission
}
