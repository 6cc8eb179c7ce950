#ifndef LIBUSR_LIBWEBS_ORVWEBROUTES_H
#define LIBUSR_LIBWEBS_ORVWEBROUTES_H

// The handlers of the /cgiform/ routes, as g_WebRouteTable names them. Each
// takes the request and the web module; the set routes (registered by exact
// path) check the login themselves, the get routes are called by the
// general handler after its checks.

struct evhttp_request;

// Identity and maintenance.
void htmlGetBasicInfo(struct evhttp_request* request, void* module);
void htmlSetBasicInfo(struct evhttp_request* request, void* module);
void htmlSetDefault(struct evhttp_request* request, void* module);
void htmlSetReboot(struct evhttp_request* request, void* module);
void htmlRuntimeReset(struct evhttp_request* request, void* module);
void htmlSetHardwareVersion(struct evhttp_request* request, void* module);
void htmlAddCustomerInformation(struct evhttp_request* request, void* module);
void htmlGetCustomerList(struct evhttp_request* request, void* module);

// Network, account and ports.
void htmlGetNetInfo(struct evhttp_request* request, void* module);
void htmlSetNetInfo(struct evhttp_request* request, void* module);
void htmlGetAccount(struct evhttp_request* request, void* module);
void htmlSetAccount(struct evhttp_request* request, void* module);
void htmlGetAdminPassword(struct evhttp_request* request, void* module);
void htmlSetAdvancedSetting(struct evhttp_request* request, void* module);

// Program and encoder settings of the channels.
void htmlGetProgramInfo(struct evhttp_request* request, void* module);
void htmlSetProgramInfo(struct evhttp_request* request, void* module);
void htmlGetVencAdvancedParam(struct evhttp_request* request, void* module);
void htmlSetVencAdvancedParam(struct evhttp_request* request, void* module);

#endif
