/*
 * Settles which file supplies the starting values, reads it, then writes the template and opens
 * the restart file. A name from the option gets an extension, the extension decides the kind, and
 * the kind picks tsvio_read or aidcon_retrieve. Without a usable named file the job's own ".rsv"
 * is taken. The handler is tested after the reading and writing steps, and each return passes
 * through `leave`, so IORD is allocated whichever way the routine ends.
 */
#include "job/restart/variance_parameter_files.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/restart/restart_open.hpp"

namespace ondrel {

namespace {

// The value is handed to tsvio_read as it stands, so the numbers are part of that call.
enum file_kind : i8b { kind_none = 0, kind_restart = 1, kind_tsv = 2, kind_msv = 4 };

// A failed inquiry counts as an absent file.
bool file_exists(std::string_view name) {
  io_inquiry q;
  return io_inquire_file(name, q) == io_ok && q.exists;
}

} // namespace

void handle_and_open_rsv_file(error_handler &eh, const variance_file_request &rq, restart_model &m,
                              const restart_parameters &par, i8b &relationship_flag, restart_read_inputs in,
                              farray2<i8b> &IORD, i8b &order_saved, restart_settings &settings) {
  eht_scope scope(eh, "HANDLE_RSV_FILE");
  IORD.deallocate();
  // An order taken back by aidcon_retrieve is kept; otherwise IORD gets two rows and no columns.
  const auto leave = [&IORD] {
    if (!IORD.allocated())
      IORD.allocate(1, 2, 1, 0);
  };
  i4b &tsv = *rq.tsv, &msv = *rq.msv;
  if (!rq.use_files) {
    // A read asked for without files to read from ends the job before the fit.
    if (rq.read)
      eh.eht_add({.message = tsv != 0 || msv != 0
                                 ? "attempting to call TSVIO_READ when there are no files to read from"
                                 : "attempting to call AIDCON_RETRIEVE when there are no files to read from",
                  .etype = ehs_internal});
    leave();
    return;
  }
  // 1.-4.
  i8b kind = kind_none;
  bool found = false;
  std::string chosen(rtrim_view(rq.option_name));
  if (chosen == "*DEFAULT*")
    chosen = std::string(rtrim_view(rq.base_name));
  if (!chosen.empty()) {
    // The extension is looked for in the last part of the name only.
    const std::size_t slash = chosen.find_last_of('/');
    const std::size_t dot = chosen.find_last_of('.');
    // A dot in a directory name does not count: "run.a/fit" has no extension and with tsv set
    // becomes "run.a/fit.tsv".
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string ext = has_ext ? chosen.substr(dot + 1) : std::string();
    if (!has_ext) {
      ext = tsv != 0 ? "tsv" : msv != 0 ? "msv" : "rsv";
      chosen += "." + ext;
    }
    // 5.-6.
    if (file_exists(chosen)) {
      // A file with an extension not listed here leaves `found` false, and the job's own restart
      // file is used.
      if (ext == "rsv") {
        kind = kind_restart;
        found = true;
      } else if (ext == "tsv") {
        kind = kind_tsv;
        tsv = 1;
        found = true;
      } else if (ext == "msv" || ext == "esv") {
        kind = kind_msv;
        msv = 1;
        found = true;
      }
    } else {
      if (rq.read)
        eh.eht_add({.message = "failed to find " + chosen, .etype = ehs_warning});
      tsv = 0;
      msv = 0;
    }
  }
  // 7.
  if (!found)
    chosen = std::string(rtrim_view(rq.job_stem)) + ".rsv";
  std::optional<std::string> own_memory;
  std::optional<std::string> &remembered = rq.remembered != nullptr ? *rq.remembered : own_memory;
  // An msv table or a job without a read leaves the restart file to step 10; the other ways open
  // it in step 8.
  const bool table = kind == kind_tsv || kind == kind_msv;
  // 8.
  if (rq.read) {
    if (table) {
      tsvio_read(eh, true, kind, m, par, relationship_flag, chosen);
      if (eh.terminate)
        return leave();
      // After a tsv table the routine ends here, so no template is written.
      if (kind == kind_tsv) {
        aiopenrsv(eh, rq.job_stem, remembered, chosen);
        return leave();
      }
    } else {
      aiopenrsv(eh, rq.job_stem, remembered, chosen);
      if (eh.terminate)
        return leave();
      // aidcon_retrieve treats false as an internal error. `in` is a copy, so the caller's inputs
      // stay unchanged.
      in.use_files = true;
      in.file_name = chosen;
      aidcon_retrieve(eh, in, m, par, IORD, order_saved, settings);
      if (eh.terminate)
        return leave();
    }
  }
  // 9.
  tsvio_write(eh, true, 1, m, par, {.scale_count = relationship_flag, .header_offset = par.NGAMMA}, rq.base_name);
  if (eh.terminate)
    return leave();
  // 10.
  if (!rq.read || table)
    aiopenrsv(eh, rq.job_stem, remembered, chosen);
  leave();
}

} // namespace ondrel
