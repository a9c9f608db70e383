// Short texts that show a JSON value to the operator inside an error message.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace quolva::json {

// Texts and numbers as they would be written ("\"8080\"", 50.5), true, false and null
// as such, containers by kind ("an object", "a list"). Long texts are shortened.
std::string describe(const boost::json::value& v);

// Reads a value as a double when it is a JSON number of any kind.
bool number_as_double(const boost::json::value& v, double& out);

}  // namespace quolva::json
