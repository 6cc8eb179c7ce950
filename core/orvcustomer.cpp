#include "orvparamdef.h"

// Customers built into the firmware. The fourth and fifth rows are also kept
// in the customer file at all times.
const ST_CUSTOMER_INFO_T g_CustomerTable[] = {
    {"VELNA", "VELNA", "", "VKD5460", "Velna", 0},
    {"MVL", "MVL", "", "MVL7730", "MVL", 0},
    {"RB", "RB", "rb_logo.png", "MVL7730", "MVL", 2},
    {"K7716204", "TORMAQ", "", "NX-47", "NX-47", 0},
    {"K7718204", "LUDEX", "K7718.png", "MVL7730", "MVL7730", 0},
    {"UNKNOWN", "UNKNOWN", "", "UNKNOWN", "UNKNOWN", ORV_CUSTOMER_TABLE_END},
};
