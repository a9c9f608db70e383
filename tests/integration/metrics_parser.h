// Reads a /metrics body with the Prometheus reference client's parser (Python's
// prometheus_client, run as a child): what it accepts, and the figures it read.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <boost/json.hpp>

namespace testing_support {

// Families by name (counters without "_total", as the parser names them), each
// {"type": ..., "samples": [[name, {labels}, value], ...]}; nullopt when the parser
// refused the text, with `why` set to its complaint.
inline std::optional<boost::json::object> parse_metrics(const std::string& text, std::string& why) {
  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("quolva-metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(input, std::ios::binary) << text;
  // Debian's own Python, which the python3-prometheus-client package serves (a python3
  // earlier on the PATH may be another installation without it).
  const std::string command =
      std::string("/usr/bin/python3 ") + QUOLVA_PARSE_METRICS + " < " + input.string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(input);
    if (status != 0) {
      why = output;
      return std::nullopt;
    }
  }
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_object()) {
    why = "not JSON: " + output;
    return std::nullopt;
  }
  return parsed.as_object();
}

// The value of the family's sample named `sample` whose labels include `labels`, or
// nullopt.
inline std::optional<double> metric_value(const boost::json::object& families, const std::string& family,
                                          const std::string& sample, const boost::json::object& labels = {}) {
  const auto* found = families.if_contains(family);
  if (!found) return std::nullopt;
  for (const auto& entry : found->at("samples").as_array()) {
    const auto& row = entry.as_array();
    if (row.at(0).as_string() != sample) continue;
    const auto& have = row.at(1).as_object();
    bool all = true;
    for (const auto& [key, value] : labels) all = all && have.contains(key) && have.at(key) == value;
    if (all) return row.at(2).to_number<double>();
  }
  return std::nullopt;
}

}  // namespace testing_support
