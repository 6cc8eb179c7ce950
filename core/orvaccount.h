#ifndef CORE_ORVACCOUNT_H
#define CORE_ORVACCOUNT_H

// The factory web account: the build settings ORV_FACTORY_USER and
// ORV_FACTORY_PASSWORD, the account the parameter defaults and the web
// server's first start fall back to. Empty texts when the build sets none.
const char* g_GetFactoryUser();
const char* g_GetFactoryPassword();

#endif
