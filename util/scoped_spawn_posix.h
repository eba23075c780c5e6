// Owner of a posix_spawn file-actions set. The set is a record, not a
// handle, so the owner holds it on the heap: absent at null, destroyed and
// freed together. Linux only.
#ifndef KESTREL_UTIL_SCOPED_SPAWN_POSIX_H_
#define KESTREL_UTIL_SCOPED_SPAWN_POSIX_H_

#include <spawn.h>

#include <cerrno>

#include "util/scoped_resource.h"

namespace util {

struct SpawnFileActionsTraits {
  using Value = posix_spawn_file_actions_t*;
  static Value empty() { return nullptr; }
  static void close(Value actions) {
    posix_spawn_file_actions_destroy(actions);
    delete actions;
  }
};

using SpawnFileActions = ScopedResource<SpawnFileActionsTraits>;

// A new, empty set; absent when posix_spawn_file_actions_init fails, with
// errno set to its error.
inline SpawnFileActions makeSpawnFileActions() {
  auto* actions = new posix_spawn_file_actions_t;
  const int error = posix_spawn_file_actions_init(actions);
  if (error != 0) {
    delete actions;
    errno = error;
    return SpawnFileActions();
  }
  return SpawnFileActions(actions);
}

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_SPAWN_POSIX_H_
