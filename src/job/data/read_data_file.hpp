// The data stage of a model fit: the job's "data_file" options, the choice between the host's first
// data set and a data file (binary single or double precision by extension), the record store in
// memory or on the scratch file, and the record loop that reads, codes, filters and stores every
// record, the print file of the stored records and the level-label file. Text data files and fixed
// formats are answered "not implemented" (code 4) when a job needs them.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct core_data;
struct model_tables;
struct job_data;
class json_core;
class json_value;

void read_data_file(error_handler &eh,             // in/out: messages
                    const communication &ct,       // in: output_to_file decides the save file
                    json_core &json,               // in/out
                    const json_value *root,        // in: the job ("data_file")
                    const json_value *dataset,     // in: the data set description ("variables")
                    core_data &cdt,                // in/out: options, host data sets, counts
                    const model_tables &mt,        // in: factor names and data columns
                    job_data &jd,                  // in/out: tables; out: records, summary, counts
                    const std::string &path_text,  // in: prefix of the data file's name
                    const std::string &output_folder = ""); // in: "outfolder": the print and level-label files

namespace read_data_file_mod {
// The column skips of the variables' "column_number": entry i = given - expected column; empty when
// every column is where expected. Each gap draws a note.
void l_extract_column_skip_information(error_handler &eh, json_core &json, const json_value *dataset,
                                       i8b number_of_input_fields, std::vector<i8b> &skips);
} // namespace read_data_file_mod

} // namespace ondrel
