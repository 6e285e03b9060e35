// Declarations of the platform client's types that other headers name only by reference.
#pragma once

namespace wx {
class Account;
class TemplateSender;
struct SubscribeEvent;
struct TemplateSendJobFinish;
struct TextMessage;
struct TextReply;
}  // namespace wx
