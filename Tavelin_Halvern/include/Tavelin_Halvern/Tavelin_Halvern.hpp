#pragma once
/// The library's chief header: the namespace `Tavelin_Halvern` with the value model, the
/// records, the registry `DATA_VECTORS` and every operation.
///
///   #include <Tavelin_Halvern/Tavelin_Halvern.hpp>
///   auto csv = Tavelin_Halvern::read_csv_file("run_01.csv", {.register_ = false});

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/formats.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/memory.hpp"
#include "Tavelin_Halvern/notes.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/summary.hpp"
#include "Tavelin_Halvern/table.hpp"
#include "Tavelin_Halvern/value.hpp"

// Formats, conversions and merges.
#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/parquet.hpp"
#include "Tavelin_Halvern/parquet_writer.hpp"
#include "Tavelin_Halvern/hdf5.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/raw.hpp"
#include "Tavelin_Halvern/convert.hpp"
#include "Tavelin_Halvern/merge.hpp"
