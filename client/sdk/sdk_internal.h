// The SDK's session with the helper's start made replaceable, so that its
// tests can put a scripted helper in the real one's place. Not installed.
#ifndef KESTREL_CLIENT_SDK_SDK_INTERNAL_H_
#define KESTREL_CLIENT_SDK_SDK_INTERNAL_H_

#include <vector>

#include "client/lib/helper_process.h"
#include "kestrel/client.h"

namespace kestrel {
namespace sdk_internal {

// runActions with `launcher` starting the helper.
Report runActions(const Options& options,
                  const std::vector<Action>& actions,
                  const kestrel_client::HelperLauncher& launcher);

}  // namespace sdk_internal
}  // namespace kestrel

#endif  // KESTREL_CLIENT_SDK_SDK_INTERNAL_H_
