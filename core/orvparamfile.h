#ifndef CORE_ORVPARAMFILE_H
#define CORE_ORVPARAMFILE_H

#include "orvparamdef.h"
#include "orvparamfields.h"

class CXmlDocument;

// The parameter file /mnt/mtd/workparam_base.xml and the factory settings of
// the block, both driven by the record tables of orvparamfields.h. The file:
//   MESSAGE
//     BASIC, WEB, NET, STREAMPROTOCOL      one record each
//     PROGRAM/CH (ID) with its SRT child   the program record of each channel
//     VENC/RC (CH)                         the encoder record of each channel
//     OSD/CH (ID) with MSG and LOGO        the two overlays of each channel

// The factory settings for the given customer entry: its device name,
// language and service names, every other member from the tables. CUST, ID,
// the version texts and the web account are the unit's and stay empty.
void g_ParamDefaults(const ST_CUSTOMER_INFO_T& customer, ST_WORK_PARAM_T* block);

// Applies a loaded parameter file over block (normally the defaults). Each
// element is applied as often as it occurs, so the last one wins; elements
// of a channel other than 0 or 1 are logged and skipped; TYPE and ID are not
// read.
void g_ReadParamFile(CXmlDocument& doc, ST_WORK_PARAM_T* block);

// Builds the whole parameter file of block into doc.
void g_WriteParamFile(const ST_WORK_PARAM_T& block, CXmlDocument& doc);

// The attributes of the current element for the record's saved (or loaded)
// members, skipping those whose flags meet omit.
void g_WriteParamAttributes(CXmlDocument& doc, const ST_PARAM_RECORD_T& record, const void* data, unsigned omit);
void g_ReadParamAttributes(const CXmlDocument& doc, const ST_PARAM_RECORD_T& record, void* data, unsigned omit);

// An integer attribute of the current element as the files have always read
// them (atoi): missing or non-numeric is 0, values beyond s32 are held at
// its ends.
s32 g_ReadParamInt(const CXmlDocument& doc, const char* name);

#endif
