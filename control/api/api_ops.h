// The groups of API operations, each added to the operation table by its own file.
#pragma once

#include <string>

#include "control/api/api_request.h"

struct endpointRecord;

// getoptions, setoptions, getendpoints, setendpoint, deleteendpoint.
void addOptionOps(apiOpMap &table);
// test, getstatus, logdata, nexttrack, restart, quit, capture.
void addStatusOps(apiOpMap &table);

// Appends one endpoint's XML; its password and authentication text are masked.
void endpointToXml(const endpointRecord &record, std::string &reply);
