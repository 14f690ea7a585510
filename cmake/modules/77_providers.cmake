# The image providers besides Grsai (OpenAI-compatible, Replicate, Volcengine Ark, WaveSpeed), the
# video providers with their registry, and the provider-neutral video entry.
set(media_providers_deps media_pipeline outbound_http provider_services data_services platform_json platform_loop platform_text vellorin_common
    nlohmann_json::nlohmann_json)

vellorin_library(media_providers
  SOURCES
    src/tools/image_providers/provider_support.cpp
    src/tools/image_providers/openai_images_client.cpp
    src/tools/image_providers/openai_provider.cpp
    src/tools/image_providers/replicate_provider.cpp
    src/tools/image_providers/volces_provider.cpp
    src/tools/image_providers/wavespeed_provider.cpp
    src/tools/video_providers/video_base_provider.cpp
    src/tools/video_providers/volces_provider.cpp
    src/tools/video_generation/video_generation_core.cpp
  DEPS ${media_providers_deps})

vellorin_unit_test(media_providers_test
  SOURCES
    tests/fakes/fake_media_services.cpp
    tests/unit/tools/providers/image_providers_test.cpp
    tests/unit/tools/providers/video_providers_test.cpp
  DEPS media_providers outbound_fakes
  OPTIONS -Wno-missing-field-initializers)
if(VELLORIN_TESTS)
  # The shared TLS context is read from the bundle the build copies beside the executables.
  add_dependencies(media_providers_test resources)
endif()
