#include "app/helper_session.h"

HelperSession& HelperSession::instance() {
  static HelperSession session;
  return session;
}

void HelperSession::run() {
  // The handshake and the packet loop are not built yet: the session ends
  // at once.
}
