# Embeds ui/ (Brotli-compressed, with the page script's CSP hash) and the window icon into
# ks_desktop through a small host tool run at build time.
add_executable(embed_pages ${CMAKE_CURRENT_LIST_DIR}/embed_pages.cpp)
target_link_libraries(embed_pages PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
set_target_properties(embed_pages PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tools)

set(KS_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(KS_UI_PAGES index.html app.js app.css mark.svg mark-mono.svg)
set(KS_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/icon.png)
list(TRANSFORM KS_UI_PAGES PREPEND ${KS_UI_DIR}/ OUTPUT_VARIABLE _ks_ui_files)
set(_ks_embedded ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_pages.cpp)

add_custom_command(
  OUTPUT ${_ks_embedded}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND embed_pages --out ${_ks_embedded} --pages ${KS_UI_DIR} --script app.js
          --icon ${KS_WINDOW_ICON} ${KS_UI_PAGES}
  DEPENDS embed_pages ${_ks_ui_files} ${KS_WINDOW_ICON}
  COMMENT "Embedding the app's pages and window icon"
  VERBATIM)

target_sources(ks_desktop PRIVATE ${_ks_embedded})
target_include_directories(ks_desktop PRIVATE ${CMAKE_CURRENT_LIST_DIR})
