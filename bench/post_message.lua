-- wrk script: POST /notice/message with one notice of type 1 (four template fields, two
-- recipients), the same notice as the insert-path benchmark stores.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"msg_type_id":1,"target":["openid-1","openid-2"],' ..
  '"keys":["first","keyword1","keyword2","remark"],' ..
  '"content":[{"value":"您的订单已发货","color":"#173177"},{"value":"A<B & C","color":""},' ..
  '{"value":"2024-05-01","color":""},{"value":"谢谢","color":""}]}'
