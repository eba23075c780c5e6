// Base of every action a client can ask the helper to carry out with its
// administrator rights. An action is made by ActionFactory for one packet,
// executed once on the session's main thread and owned by the caller.
#ifndef KESTREL_ACTIONS_ELEVATED_ACTION_BASE_H_
#define KESTREL_ACTIONS_ELEVATED_ACTION_BASE_H_

#include "protocol/action_document.h"

class ElevatedActionBase {
 public:
  // Carries the action out and says what came of it; the session turns
  // that into the output document it sends back.
  virtual ActionResult execute() = 0;
  virtual ~ElevatedActionBase() = default;

 protected:
  ElevatedActionBase() = default;
  ElevatedActionBase(const ElevatedActionBase&) = delete;
  ElevatedActionBase& operator=(const ElevatedActionBase&) = delete;
};

#endif  // KESTREL_ACTIONS_ELEVATED_ACTION_BASE_H_
