import type { DragEvent } from "react";
import { t } from "../../../runtime/i18n";
import { confirmOnEnter } from "../../../controls";
import { FolderIcon } from "../../../controls/icons";
import { errorText, invoke } from "../../../runtime/ipc";
import type { PageProps } from "../shell/types";
import { dragImage } from "./Favorites";
import { useNoteList, type NoteSummary } from "./notes";
import { builtInNotes, DOC_PREFIX, DOC_TYPE, headingLines, otherNotes } from "./pins";
import "./library.css";
import { openFolder } from "../shell/openFolder";

interface Card {
  key: string;
  dragKey?: string;
  icon: string;
  title: string;
  lines?: string[];
  excerpt?: string;
  open(): void;
}

export default function LibraryPage(props: PageProps) {
  const { notes } = useNoteList("LibraryPage");
  const openNote = (n: NoteSummary) => () => props.openKnowledge({ view: "topics", itemId: n.id });
  const cards: Card[] = [];
  for (const n of builtInNotes(notes)) {
    const about = n.always_load_role === "about_me";
    cards.push({ key: n.id, dragKey: n.id, icon: about ? "◉" : "?", title: about ? n.title : "FAQ", excerpt: t(about ? "library.aboutMeExcerpt" : "library.faqExcerpt"), open: openNote(n) });
  }
  cards.push({ key: "style", dragKey: "style", icon: "✎", title: t("library.style"), excerpt: t("library.styleExcerpt"), open: () => props.openKnowledge({ view: "me" }) });
  cards.push({ key: "dict", dragKey: "dict", icon: "Aa", title: t("library.dictionary"), excerpt: t("library.dictionaryExcerpt"), open: () => props.openKnowledge({ view: "dict" }) });
  for (const n of otherNotes(notes)) {
    const lines = n.description ? undefined : headingLines(n.heading_titles);
    cards.push({
      key: n.id,
      dragKey: n.id,
      icon: "▤",
      title: n.title || t("library.untitled"),
      excerpt: n.description ? n.description : lines && lines.length ? undefined : n.body_preview ?? "",
      lines: lines && lines.length ? lines : undefined,
      open: openNote(n),
    });
  }
  cards.push({ key: "skills", icon: "✦", title: t("ai.title"), excerpt: t("skill.intro"), open: () => props.navigate("ai") });

  const onDragStart = (card: Card) => (e: DragEvent) => {
    if (!card.dragKey) return;
    e.dataTransfer.setData(DOC_TYPE, card.dragKey);
    e.dataTransfer.setData("text/plain", DOC_PREFIX + card.dragKey);
    e.dataTransfer.effectAllowed = "copy";
    dragImage(e, card.title, 14);
  };

  return (
    <div className="page library-page" data-testid="library-page">
      <div className="library-top">
        <h1>{t("library.title")}</h1>
        <span className="spacer" />
        <button type="button" data-testid="library-add" onClick={() => props.openKnowledge({ view: "topics", action: "add" })}>{t("common.add")}</button>
        <button
          type="button"
          className="icon-only"
          title={t("library.openFolderTip")}
          aria-label={t("library.openFolder")}
          onClick={() => void openFolder("open_memory_dir", { target: "root" }, props.toast)}
        >
          <FolderIcon size={16} />
        </button>
      </div>
      <p className="library-intro">{t("library.intro")}</p>
      <div className="library-grid">
        {cards.map((card) => (
          <div
            key={card.key}
            className="library-card"
            data-testid="library-card"
            data-key={card.key}
            role="button"
            tabIndex={0}
            draggable={Boolean(card.dragKey)}
            onDragStart={onDragStart(card)}
            onClick={card.open}
            onKeyDown={confirmOnEnter(card.open)}
          >
            <div className="library-card-head">
              <span className="library-icon">{card.icon}</span>
              <strong>{card.title}</strong>
              <span className="library-arrow">→</span>
            </div>
            {card.lines ? (
              <ul className="library-lines">{card.lines.map((l, i) => <li key={i}>{l}</li>)}</ul>
            ) : card.excerpt ? (
              <p className="library-excerpt">{card.excerpt}</p>
            ) : null}
          </div>
        ))}
      </div>
    </div>
  );
}
