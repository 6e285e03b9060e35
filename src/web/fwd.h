// Declarations of the HTTP layer's types that other headers name only by reference.
#pragma once

namespace web {
class Client;
class Context;
class Engine;
}  // namespace web
