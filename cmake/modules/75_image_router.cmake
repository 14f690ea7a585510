# Image upload and stored-file serving: the service that stores uploads and finds stored files,
# and the routes that put it under /api.
vellorin_library(image_routes
  SOURCES
    src/services/image_upload_service.cpp
    src/routers/image_router.cpp
  DEPS platform_image platform_http platform_mime platform_loop data_services chat_core vellorin_common)

vellorin_unit_test(image_upload_service_test
  SOURCES tests/unit/services/image_upload_service_test.cpp
  DEPS image_routes)
