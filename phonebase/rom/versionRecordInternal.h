// Private to the library: the version file's form of a record, for writers
// that put it somewhere other than through xmlFile::SaveToFile.
#pragma once

#include "kivXml.h"
#include "versionRecord.h"

namespace versionRecordInternal {

// Fills an empty document with the record alone: <rom name OEM version>
// and one <module name version> per module, in list order.
bool BuildDocument(const versionDevice& device, KIV_FileHelper::xmlFile& doc);

} // namespace versionRecordInternal
