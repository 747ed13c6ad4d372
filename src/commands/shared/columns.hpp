// Table columns (--table) of the listing commands.
#pragma once

#include "output/table.hpp"

namespace quoll::commands::shared {

output::TableSpec TaskColumns();
output::TableSpec ProjectColumns();
output::TableSpec ResourceColumns();
output::TableSpec ImageColumns();
output::TableSpec ImageVersionColumns(bool withImage);
output::TableSpec StorageColumns();

}  // namespace quoll::commands::shared
