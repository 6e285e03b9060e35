#include "apiserver/server/server.h"

#include "apiserver/server/message.h"
#include "apiserver/server/wxoffice.h"
#include "pkg/log/log.h"
#include "platform/json/binder.h"
#include "platform/web/recovery.h"

namespace apiserver::server {

service::Service* svc = nullptr;

namespace {

template <class R>
bool bindRecord(platform::web::Context& c, R& record) {
  // The body is described, never read, here.
  pkg::log::Errorf("cbody====&{Len:%d}", static_cast<int64_t>(c.Body().size()));
  pkg::log::Errorf("receivebody====%+v", &record);
  platform::Error err = platform::json::Bind(c.Body(), record);
  if (!err) err = record.Validate();
  if (err) {
    eJSON(c, platform::json::Raw{}, err);
    return false;
  }
  return true;
}

}  // namespace

platform::Error Init(service::Service* s, const config::Config& conf) {
  svc = s;
  // Lives until the process ends: connection threads use it to the last.
  static auto* server = new platform::web::Engine();
  server->Use(platform::web::Recovery());
  server->Use(Cors());
  route(*server);
  return server->Run(conf.Listen);
}

void route(platform::web::Engine& server) {
  server.GET("/wx", tokenAuth);
  server.POST("/wx", wxMessage);
  server.GET("/wx/code", getCode);
  server.POST("/notice/message", postMessage);
  server.GET("/notice/msgtype", getMsgType);
  server.POST("/notice/msgtype", postMsgType);
}

platform::web::Handler Cors() {
  return [](platform::web::Context& c) {
    if (!c.Header("Origin").empty()) {
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
      c.SetHeader("Access-Control-Allow-Headers",
                  "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, "
                  "thumbnail, session, X_Requested_With, Accept, Origin, Host, Connection, "
                  "Accept-Encoding, Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, "
                  "X-Requested-With, If-Modified-Since, Cache-Control, Content-Type, Pragma");
      c.SetHeader("Access-Control-Expose-Headers",
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                  "Cache-Control, Content-Language, Content-Type, Expires, Last-Modified, "
                  "Pragma, FooBar");
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "false");
    }
    if (c.Method() == "OPTIONS") c.JSON(200, "Options Request!");
    c.Next();
  };
}

void eJSON(platform::web::Context& c, platform::json::Raw data, const platform::Error& err) {
  model::http::Response r;
  if (err) {
    r = {false, 400, err.Text(), {}};
  } else {
    r = {true, 200, "ok", std::move(data)};
  }
  c.JSON(static_cast<int>(r.Code), r);
}

bool Bind(platform::web::Context& c, model::http::MessageReq& record) {
  return bindRecord(c, record);
}

bool Bind(platform::web::Context& c, model::http::MessageTypeReq& record) {
  return bindRecord(c, record);
}

}  // namespace apiserver::server
