// A model-fit object driven as a host drives it (through codr.h), with a look behind the handle for
// what a host cannot see, and stand-ins for the standardisation and the job driver.
#pragma once

#include "codr_host.hpp"
#include "ondrel/codr.h"

#include "api/handle_type.hpp"
#include "api/odr_object.hpp"
#include "api/odr_run_steps.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/driver/job_stage_table.hpp"
#include "job/job_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::odr_testing {

inline int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

// A JSON text in the compact layout, for comparisons that do not care about the layout.
inline std::string compact(const std::string &text) {
  json_core json;
  json_tree root(json.parse(text));
  EXPECT_FALSE(json.failed()) << json.error_message() << " in " << text;
  return root ? json.serialize(root.get(), {.compact = true}) : std::string();
}

using codr_testing::json_answer;

class odr_host {
public:
  odr_host() {
    int32_t status = -1;
    codr_initialise(&status, &h, "ODR", 3);
    EXPECT_EQ(status, 0);
  }
  ~odr_host() { codr_cleanup(&h); }
  odr_host(const odr_host &) = delete;
  odr_host &operator=(const odr_host &) = delete;

  // What stands behind the handle.
  odr_object &object() {
    error_handler eh;
    i8b type = 0;
    odr_object *o = nullptr;
    handle_to_object(eh, h, type, &o);
    EXPECT_NE(o, nullptr);
    return *o;
  }

  int32_t input(const std::string &text) {
    int32_t status = -12345;
    codr_input_info(&status, &h, text.data(), len(text));
    return status;
  }
  int32_t dataset(const std::string &description, const std::vector<double> &data, int32_t nrow,
                  int32_t ncol) {
    int32_t status = -12345;
    codr_input_real_2d(&status, &h, description.data(), len(description), data.data(), nrow, ncol);
    return status;
  }
  int32_t process(const std::string &text = "") {
    int32_t status = -12345;
    codr_process(&status, &h, text.data(), len(text));
    return status;
  }
  int32_t register_monitor(codr_monitor_function fn, const std::string &name = "monitor_function") {
    int32_t status = -12345;
    codr_register_function(&status, &h, fn, name.data(), len(name));
    return status;
  }

  json_answer output(const std::string &id) { return codr_testing::output_json(&h, id); }

  // The texts of the messages of the last call that left any, in order.
  std::vector<std::string> messages() { return codr_testing::message_texts(&h); }

  // The same, one line each, for failure messages.
  std::string all_messages() {
    std::string out;
    for (const std::string &m : messages())
      out += m + "\n";
    return out;
  }

  codr_handle h = nullptr;
};

// Puts stand-ins in place of the run's steps of one object: the standardisation, and (as `drive`) a
// stage table of one stage in place of the job driver's stages.
class run_steps_guard {
public:
  explicit run_steps_guard(odr_host &host) : host_(host) {}
  run_steps_guard(const run_steps_guard &) = delete;
  run_steps_guard &operator=(const run_steps_guard &) = delete;

  run_steps_guard &standardise(decltype(odr_run_steps::standardise) f) {
    host_.object().steps.standardise = f;
    return *this;
  }
  run_steps_guard &drive(job_stage f) {
    host_.object().stages = job_stage_table{.steps = {{"drive", f}}, .final_block = {}};
    return *this;
  }

private:
  odr_host &host_;
};

// A standardisation that leaves the merged job as it is.
inline void standardise_nothing(error_handler &, const communication &, json_core &, json_value *, bool) {}

// A job driver that does nothing.
inline void drive_nothing(error_handler &, job_state &) {}

} // namespace ondrel::odr_testing
