// Character entity names accepted in attribute values.
#ifndef ORV_XML_XMLENTITIES_H
#define ORV_XML_XMLENTITIES_H

#include <cstddef>
#include <cstdint>

#define XML_MAX_ENTITY_NAME 8

// Code point of the entity name (bytes between '&' and ';', any letter case),
// or 0 when the name is unknown. An exact spelling wins; otherwise the name is
// matched ignoring case.
uint32_t XmlLookupEntity(const char* name, size_t length);

#endif
