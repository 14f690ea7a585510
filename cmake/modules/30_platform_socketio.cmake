# The realtime channel: Engine.IO/Socket.IO server (platform) and the websocket_* units on top.
# The packet codecs stand alone (no Asio) so the fuzz targets build without the coroutine code.
vellorin_library(platform_socketio_codec
  SOURCES
    src/platform/socketio/engineio_packet.cpp
    src/platform/socketio/socketio_packet.cpp
  DEPS platform_json nlohmann_json::nlohmann_json)

vellorin_library(platform_socketio
  SOURCES
    src/platform/socketio/socketio_options.cpp
    src/platform/socketio/engine_request.cpp
    src/platform/socketio/engine_reply.cpp
    src/platform/socketio/engine_session.cpp
    src/platform/socketio/engine_polling.cpp
    src/platform/socketio/engine_websocket.cpp
    src/platform/socketio/engine.cpp
    src/platform/socketio/socketio_server.cpp
  DEPS platform_socketio_codec platform_loop platform_http)

vellorin_unit_test(socketio_packet_test
  SOURCES
    tests/unit/platform/socketio/engineio_packet_test.cpp
    tests/unit/platform/socketio/socketio_packet_test.cpp
  DEPS platform_socketio_codec)

# The loopback listener and Beast clients the realtime tests share; never linked into the server.
if(VELLORIN_TESTS)
  add_library(socketio_test_support STATIC tests/unit/platform/socketio/sio_test_server.cpp)
  target_include_directories(socketio_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(socketio_test_support PUBLIC platform_socketio)
endif()

vellorin_unit_test(socketio_engine_test
  SOURCES tests/unit/platform/socketio/engine_test.cpp
  DEPS socketio_test_support)

vellorin_library(websocket
  SOURCES
    src/services/websocket_state.cpp
    src/services/websocket_service.cpp
    src/routers/websocket_router.cpp
  DEPS platform_socketio)

vellorin_unit_test(socketio_server_test
  SOURCES
    tests/unit/platform/socketio/socketio_server_test.cpp
    tests/unit/platform/socketio/socketio_options_test.cpp
  DEPS socketio_test_support)

vellorin_unit_test(websocket_service_test
  SOURCES
    tests/unit/services/websocket_service_test.cpp
    tests/unit/services/websocket_state_test.cpp
  DEPS websocket)

vellorin_unit_test(websocket_router_test
  SOURCES tests/unit/routers/websocket_router_test.cpp
  DEPS websocket socketio_test_support)

vellorin_fuzz_target(engineio_packet_fuzz
  SOURCES tests/fuzz/engineio_packet_fuzz.cpp
  DEPS platform_socketio_codec)

vellorin_fuzz_target(socketio_packet_fuzz
  SOURCES tests/fuzz/socketio_packet_fuzz.cpp
  DEPS platform_socketio_codec)
