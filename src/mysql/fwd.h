// Declarations of the database layer's types that other headers name only by reference.
#pragma once

namespace mysql {
class DB;
struct Config;
}  // namespace mysql
