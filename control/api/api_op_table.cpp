#include "control/api/api_ops.h"
#include "control/api/api_request.h"

// Every group of operations adds its entries here.
void fillApiOpTable(apiOpMap &table) {
    addStatusOps(table);
    addOptionOps(table);
    addPlaylistOps(table);
    addDjOps(table);
    addCalendarOps(table);
}
