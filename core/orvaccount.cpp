/*
 * Returns the factory web account's name and password as constant texts: the byte settings from
 * orvfactory.h when the build finds that header, and empty texts when it does not.
 */
#include "orvaccount.h"

#if __has_include("orvfactory.h")
#include "orvfactory.h"
#define ORV_HAVE_FACTORY_ACCOUNT 1
#else
#define ORV_HAVE_FACTORY_ACCOUNT 0
#endif

namespace {

#if ORV_HAVE_FACTORY_ACCOUNT
const char kFactoryUser[] = ORV_FACTORY_USER_BYTES;
const char kFactoryPassword[] = ORV_FACTORY_PASSWORD_BYTES;
#else
const char kFactoryUser[] = "";
const char kFactoryPassword[] = "";
#endif

}  // namespace

const char* g_GetFactoryUser()
{
    return kFactoryUser;
}

const char* g_GetFactoryPassword()
{
    return kFactoryPassword;
}
