// The knowledge folder of a heavy user, for the benchmarks: `n` notes of a
// few paragraphs with headings and descriptions, in the form the note writer
// gives them, in the data folder XDG_CONFIG_HOME names.
#pragma once

#include "memory/document.hpp"
#include "memory/notes.hpp"
#include "memory/storage.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

inline std::string note_body(int i) {
  std::string body =
      "---\ndescription: Notes on topic " + std::to_string(i) + "\n---\n# Topic " + std::to_string(i) + "\n";
  for (int p = 0; p < 6; ++p) {
    body += "\n## Part " + std::to_string(p) + "\n";
    body += "The meeting agreed to move the release by a week so that the migration can be tested on real data. ";
    body += "会议决定把发布推迟一周，以便在真实数据上测试迁移。\n";
  }
  return body;
}

// `n` notes in the knowledge folder, each file as the note writer leaves a
// note created with its content (written here without the writer's flush and
// free-name search, which would make 5,000 notes take minutes).
inline bool write_notes(int n) {
  auto folder = dovize::memory::ensure_knowledge_dir();
  if (!folder.ok()) {
    std::fprintf(stderr, "could not create the knowledge folder: %s\n", folder.error().c_str());
    return false;
  }
  for (int i = 0; i < n; ++i) {
    dovize::memory::NoteDocument doc;
    doc.meta.type = dovize::memory::MemoryType::note;
    doc.content = note_body(i);
    const std::filesystem::path path =
        *folder / (dovize::memory::note_title_to_file_stem("Note " + std::to_string(i)) + ".md");
    std::ofstream out(path, std::ios::binary);
    out << dovize::memory::memory_file_text(doc);
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace bench
