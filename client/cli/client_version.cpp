// The version kestrel-client --version prints. kestrel_version.h is made by
// the build (configure_file into the build tree), so this is the one file
// that needs it.
#include "kestrel_version.h"
#include "client/cli/client_cli.h"

namespace kestrel_client {

const char* clientVersion() {
  return KESTREL_VERSION;
}

}  // namespace kestrel_client
