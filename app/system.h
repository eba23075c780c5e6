// The few system facts the session asks for.
#ifndef KESTREL_APP_SYSTEM_H_
#define KESTREL_APP_SYSTEM_H_

// True when the helper runs with administrator rights (Linux: effective
// user id 0).
bool isUserAnAdmin();

#endif  // KESTREL_APP_SYSTEM_H_
