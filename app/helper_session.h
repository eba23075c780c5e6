// The process-wide session object. Main thread only: no lock.
#ifndef KESTREL_APP_HELPER_SESSION_H_
#define KESTREL_APP_HELPER_SESSION_H_

#include <string>

class HelperSession {
 public:
  static HelperSession& instance();

  // Handshake and packet loop; returns when the session is over.
  void run();

  bool isAdmin = false;
  bool clientSigned = false;
  std::wstring pipeName;
  bool reinitRequested = false;

 private:
  HelperSession() = default;
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;
};

#endif  // KESTREL_APP_HELPER_SESSION_H_
