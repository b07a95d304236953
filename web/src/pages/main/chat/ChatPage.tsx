import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { confirmOnEnter, useDialog, useMenu } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { shownText } from "../../../runtime/fixedTexts";
import { errorText, invoke, openUrl } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import type { PageProps } from "../shell/types";
import {
  activityFrom, chatModelGroups, streamingBlocks, chatModelSet, collapsible, condense, currentOptionId, formatDuration, formatTokens, modelDisplayName, resultSummary,
  userText, withChatModel, type ActivityItem, type ChatMessage, type ContentBlock, type LinkAction, type ModelOption, type ShownMessage,
} from "./logic";
import "./chat.css";

const Markdown = lazy(() => import("../markdown/Markdown"));

interface Attachment {
  media_type: string;
  data_base64: string;
}
interface PendingTool {
  id: string;
  name: string;
  args: unknown;
}
interface PlanStep {
  step: string;
  status: string;
}
interface Preview {
  id: string;
  label: string;
  loading: boolean;
  error?: string;
  title?: string;
  description?: string;
  content?: string;
}

type Obj = Record<string, unknown>;
const CLEAR_DELAY = 900;

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function MessageText(props: { text: string; onLink(action: LinkAction, label?: string): void }) {
  return (
    <Suspense fallback={<div className="md-pending">{props.text}</div>}>
      <Markdown text={props.text} onLink={props.onLink} />
    </Suspense>
  );
}

const BlockText = memo(MessageText);

// A streaming reply drawn block by block: finished blocks keep their
// rendering and only the growing last one is parsed again.
function StreamingText(props: { text: string; onLink(action: LinkAction, label?: string): void }) {
  const blocks = useMemo(() => streamingBlocks(props.text), [props.text]);
  return (
    <>
      {blocks.map((b, i) => <BlockText key={i} text={b} onLink={props.onLink} />)}
    </>
  );
}

function ImageBlock(props: { block: Extract<ContentBlock, { type: "image" }> }) {
  const source = props.block.source;
  if (!source || source.type !== "base64" || typeof source.data !== "string") return <span className="chat-image-missing">{t("chat.imageUnavailable")}</span>;
  return <img className="chat-image" src={`data:${source.media_type ?? "image/png"};base64,${source.data}`} alt="" />;
}

function UserBubble(props: { message: ShownMessage }) {
  const text = userText(props.message);
  const [open, setOpen] = useState(false);
  const long = collapsible(text);
  return (
    <div className="chat-row user" data-testid="chat-user">
      <div className="chat-bubble">
        {text ? <div className={`chat-user-text${long && !open ? " collapsed" : ""}`}>{text}</div> : null}
        {long ? <button type="button" className="link" onClick={() => setOpen((v) => !v)}>{open ? t("chat.collapse") : t("chat.showMore")}</button> : null}
        {props.message.content.filter((b) => b.type === "image").map((b, i) => <ImageBlock key={i} block={b as Extract<ContentBlock, { type: "image" }>} />)}
        {props.message.error ? <div className="chat-error-line">{shownText(props.message.error)}</div> : null}
      </div>
    </div>
  );
}

function UsageBadge(props: { message: ShownMessage }) {
  const usage = props.message.summedUsage!;
  const model = modelDisplayName(props.message.provider, props.message.model);
  const cache = usage.cache_read !== undefined || usage.cache_write !== undefined ? (usage.cache_read ?? 0) + (usage.cache_write ?? 0) : null;
  return (
    <span className="chat-usage" data-testid="chat-usage">
      {model ? <span>{`${t("chat.usage.model")} ${model}`}</span> : null}
      <span>{`${t("chat.usage.input")} ${formatTokens(usage.input ?? 0)}`}</span>
      <span>{`${t("chat.usage.output")} ${formatTokens(usage.output ?? 0)}`}</span>
      {cache !== null ? <span>{`${t("chat.usage.cache")} ${formatTokens(cache)}`}</span> : null}
      {usage.elapsed_ms !== undefined ? <span>{`${t("chat.usage.time")} ${formatDuration(usage.elapsed_ms)}`}</span> : null}
    </span>
  );
}

function AssistantMessage(props: { message: ShownMessage; onLink(action: LinkAction, label?: string): void }) {
  const [copied, setCopied] = useState(false);
  const texts = props.message.content.flatMap((b) => (b.type === "text" ? [(b as { text: string }).text] : []));
  const plain = texts.join("\n\n");
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 1200);
    return () => window.clearTimeout(timer);
  }, [copied]);
  return (
    <div className="chat-row assistant" data-testid="chat-assistant">
      <div className="chat-reply">
        {props.message.content.map((b, i) =>
          b.type === "text" ? <MessageText key={i} text={(b as { text: string }).text} onLink={props.onLink} /> : b.type === "image" ? <ImageBlock key={i} block={b as Extract<ContentBlock, { type: "image" }>} /> : null,
        )}
        {props.message.error && props.message.error !== "__compaction_summary__" ? <div className="chat-error-line" data-testid="chat-message-error">{shownText(props.message.error)}</div> : null}
        {props.message.summedUsage ? (
          <div className="chat-meta">
            <button
              type="button"
              className="chat-copy"
              data-testid="chat-copy"
              disabled={!plain}
              onClick={() => void navigator.clipboard.writeText(plain).then(() => setCopied(true), (e) => console.error("[Chat] copy failed:", errorText(e)))}
            >
              {copied ? t("chat.copied") : t("chat.copyMessage")}
            </button>
            <UsageBadge message={props.message} />
          </div>
        ) : null}
      </div>
    </div>
  );
}

function Dots() {
  return <span className="chat-dots"><i /><i /><i /></span>;
}

function ModelChooser(props: { settings: Obj; busy: boolean; selected: ModelOption | null; onChoose(option: ModelOption): void }) {
  const menu = useMenu();
  const groups = useMemo(() => chatModelGroups(props.settings, t("chat.deepUnderstanding")), [props.settings]);
  return (
    <div className="chat-model">
      <button type="button" className="chat-model-trigger" data-testid="chat-model-trigger" title={t("chat.chooseModel")} disabled={props.busy} {...menu.triggerProps}>
        {props.selected?.label ?? t("chat.notConfigured")}
      </button>
      {menu.open ? (
        <div className="chat-model-menu" data-testid="chat-model-menu" {...menu.menuProps}>
          {groups.length === 0 ? (
            <div className="chat-model-empty">{chatModelSet(props.settings) ? t("chat.modelUnavailable") : t("chat.noModel")}</div>
          ) : (
            groups.map((g) => (
              <div key={g.providerId} className="chat-model-group">
                <div className="chat-model-group-title">{g.label}</div>
                {g.options.map((o) => (
                  <button
                    key={o.id}
                    type="button"
                    role="menuitem"
                    data-testid={`chat-model-${o.id}`}
                    className={props.selected?.id === o.id ? "active" : ""}
                    onClick={() => {
                      menu.setOpen(false);
                      props.onChoose(o);
                    }}
                  >
                    {o.label}
                  </button>
                ))}
              </div>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}

function KnowledgePreview(props: { preview: Preview; onClose(): void; onOpenEditor(id: string): void; onLink(action: LinkAction, label?: string): void }) {
  const p = props.preview;
  const dialog = useDialog({ onClose: props.onClose });
  return (
    <div className="modal-backdrop" data-testid="knowledge-preview" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal chat-preview" {...dialog} aria-label={p.title || p.label || p.id}>
        <div className="chat-preview-head">
          <div>
            <div className="chat-preview-kicker">{t("chat.preview.kicker")}</div>
            <h2>{p.title || p.label || p.id}</h2>
          </div>
          <button type="button" aria-label={t("chat.preview.close")} onClick={props.onClose}>×</button>
        </div>
        {p.loading ? (
          <p>{t("common.loading")}</p>
        ) : p.error !== undefined ? (
          <p className="chat-error-line" data-testid="preview-error">{p.error || t("chat.preview.notFound")}</p>
        ) : (
          <>
            {p.description ? <p className="chat-preview-description">{p.description}</p> : null}
            <div className="chat-preview-body">{p.content ? <MessageText text={p.content} onLink={props.onLink} /> : <p>{t("chat.preview.empty")}</p>}</div>
            <button type="button" className="primary" data-testid="preview-open-editor" onClick={() => props.onOpenEditor(p.id)}>{t("chat.preview.openEditor")}</button>
          </>
        )}
      </div>
    </div>
  );
}

export default function ChatPage(props: PageProps) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [busy, setBusy] = useState(false);
  const [streaming, setStreaming] = useState("");
  const [pending, setPending] = useState<PendingTool[]>([]);
  const [plan, setPlan] = useState<PlanStep[]>([]);
  const [explanation, setExplanation] = useState("");
  const [activity, setActivity] = useState<ActivityItem | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [turnError, setTurnError] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const clearTimer = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  const latestDelta = useRef("");
  const mounted = useRef(true);
  const listRef = useRef<HTMLDivElement | null>(null);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const textRef = useRef<HTMLTextAreaElement | null>(null);
  const previewSeq = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (clearTimer.current !== null) window.clearTimeout(clearTimer.current);
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    };
  }, []);

  const load = useCallback(async () => {
    try {
      const session = await invoke<{ messages?: ChatMessage[] }>("load_chat_session");
      if (!mounted.current) return;
      setMessages(Array.isArray(session?.messages) ? session.messages : []);
      setLoadError(null);
    } catch (e) {
      if (mounted.current) setLoadError(errorText(e) || t("chat.loadFailed"));
    }
  }, []);

  useEffect(() => {
    if (props.visible) void load();
  }, [props.visible, load]);

  const cancelClear = () => {
    if (clearTimer.current !== null) window.clearTimeout(clearTimer.current);
    clearTimer.current = null;
  };
  const clearActivitySoon = () => {
    cancelClear();
    clearTimer.current = window.setTimeout(() => {
      clearTimer.current = null;
      setActivity(null);
    }, CLEAR_DELAY);
  };
  const setStream = (value: string) => {
    latestDelta.current = value;
    if (value === "") {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
      setStreaming("");
      return;
    }
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      setStreaming(latestDelta.current);
    });
  };
  const startActivity = (payload: Obj) => {
    cancelClear();
    setActivity(activityFrom(payload, Date.now()));
  };
  const applyPlan = (payload: Obj) => {
    setPlan(Array.isArray(payload["steps"]) ? (payload["steps"] as PlanStep[]) : []);
    setExplanation(typeof payload["explanation"] === "string" ? payload["explanation"] : "");
  };

  useEvent<Obj>("chat-event", ({ payload }) => {
    if (!payload || typeof payload !== "object") return;
    switch (payload["type"]) {
      case "assistant_delta":
        setStream(typeof payload["text"] === "string" ? payload["text"] : "");
        break;
      case "tool_call_start":
        setPending((list) => [...list, { id: String(payload["tool_call_id"] ?? ""), name: String(payload["tool"] ?? ""), args: payload["arguments"] }]);
        break;
      case "tool_activity":
        startActivity(payload);
        break;
      case "plan_update":
        applyPlan(payload);
        break;
      case "tool_result": {
        setStream("");
        const id = String(payload["tool_call_id"] ?? "");
        setPending((list) => list.filter((p) => p.id !== id));
        setActivity((a) => (a && a.id === id ? { ...a, status: payload["success"] === false ? "error" : "success", summary: typeof payload["summary"] === "string" ? shownText(payload["summary"]) : a.summary } : a));
        clearActivitySoon();
        void load();
        break;
      }
      case "done":
        setStream("");
        setPending([]);
        setPlan([]);
        setExplanation("");
        clearActivitySoon();
        setBusy(false);
        void load();
        break;
      case "error":
        setTurnError(typeof payload["message"] === "string" ? shownText(payload["message"]) : "");
        setStream("");
        setPending([]);
        setPlan([]);
        setExplanation("");
        cancelClear();
        setActivity(null);
        setBusy(false);
        void load();
        break;
    }
  });

  useEvent<Obj>("agent-event", ({ payload }) => {
    if (!payload || typeof payload !== "object" || payload["profile"] !== "assistant_chat") return;
    const type = payload["type"];
    if (type === "tool_activity") startActivity(payload);
    else if (type === "plan_update") applyPlan(payload);
    else if (type === "tool_result") {
      const id = payload["id"];
      if (typeof id !== "string" || !id) return;
      setActivity((a) => (a && a.id === id ? { ...a, status: "success", summary: resultSummary(t("chat.done"), payload["duration_ms"], typeof payload["preview"] === "string" ? shownText(payload["preview"].trim()) : payload["preview"]) } : a));
      clearActivitySoon();
    } else if (type === "tool_error") {
      const id = payload["id"];
      if (typeof id !== "string" || !id) return;
      cancelClear();
      const error = typeof payload["error"] === "string" && payload["error"] ? shownText(payload["error"]) : t("chat.failed");
      setActivity((a) => ({ ...(a && a.id === id ? a : activityFrom({ id, tool: payload["tool"], title: payload["title"] }, Date.now())), status: "error", summary: error }));
    }
  });

  const shown = useMemo(() => condense(messages), [messages]);
  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [shown, streaming, pending, plan, activity]);

  const groups = useMemo(() => chatModelGroups(props.settings, t("chat.deepUnderstanding")), [props.settings]);
  const selectedId = currentOptionId(props.settings);
  const selected = groups.flatMap((g) => g.options).find((o) => o.id === selectedId) ?? null;

  const chooseModel = (option: ModelOption) => {
    const next = withChatModel(props.current(), option);
    void props.save(next, "chat.model_select").catch((e) => console.error("[Chat] model save failed:", errorText(e)));
  };

  const openLink = useCallback((action: LinkAction, label?: string) => {
    if (action.kind === "web") void openUrl(action.url).catch((e) => console.error("[Chat] open link failed:", errorText(e)));
    if (action.kind !== "note") return;
    const seq = ++previewSeq.current;
    setPreview({ id: action.id, label: label ?? "", loading: true });
    invoke<{ meta?: { title?: string; description?: string | null }; content?: string }>("get_note", { id: action.id }).then(
      (note) => {
        if (seq !== previewSeq.current || !mounted.current) return;
        setPreview({ id: action.id, label: label ?? "", loading: false, title: note?.meta?.title ?? "", description: note?.meta?.description ?? "", content: note?.content ?? "" });
      },
      (e) => {
        if (seq !== previewSeq.current || !mounted.current) return;
        setPreview({ id: action.id, label: label ?? "", loading: false, error: errorText(e) });
      },
    );
  }, []);

  const addFiles = async (files: File[]) => {
    const images = files.filter((f) => f.type.startsWith("image/"));
    const read = await Promise.all(images.map(async (f) => ({ media_type: f.type, data_base64: await readBase64(f) })));
    if (read.length) setAttachments((list) => [...list, ...read]);
  };

  const canSend = !busy && selected !== null && (text.trim() !== "" || attachments.length > 0);
  // Why Send stays off without a usable chat model.
  const noModelText = busy || selected !== null ? null : chatModelSet(props.settings) ? t("chat.modelUnavailable") : t("chat.sendNeedsModel");
  const send = async () => {
    if (busy || !canSend || !selected) return;
    setTurnError(null);
    setBusy(true);
    setStream("");
    setPending([]);
    setPlan([]);
    setExplanation("");
    setActivity(null);
    cancelClear();
    const body = text.trim();
    const content: ContentBlock[] = [];
    if (body) content.push({ type: "text", text: body });
    for (const a of attachments) content.push({ type: "image", source: { type: "base64", media_type: a.media_type, data: a.data_base64 } });
    setMessages((list) => [...list, { id: `optimistic-${Date.now()}`, role: "user", content, timestamp: Date.now() }]);
    const sent = attachments;
    setText("");
    setAttachments([]);
    try {
      await invoke("send_chat_message", {
        text: body,
        attachments: sent,
        chatProvider: selected.providerId,
        chatModel: selected.modelId,
        chatReasoningEffort: selected.reasoningEffort,
        chatServiceTier: selected.serviceTier,
      });
    } catch (e) {
      if (!mounted.current) return;
      setTurnError(errorText(e) || t("chat.sendFailed"));
      setBusy(false);
      void load();
    }
  };
  const stop = () => void invoke("stop_chat_message").catch((e) => console.error("[Chat] stop failed:", errorText(e)));

  useEffect(() => {
    const el = textRef.current;
    if (!el) return;
    el.style.height = "24px";
    el.style.height = `${Math.min(160, Math.max(24, el.scrollHeight))}px`;
  }, [text]);

  const progress = plan.length > 0 || activity !== null;
  const thinking = busy && !streaming && pending.length === 0;
  const continuing = busy && streaming !== "" && activity === null && pending.length === 0;

  return (
    <div className="chat-page" data-testid="chat-page">
      {loadError ? <div className="chat-banner" data-testid="chat-load-error">{loadError}</div> : null}
      <div className="chat-list" ref={listRef} data-testid="chat-list">
        {shown.map((m) => (m.role === "user" ? <UserBubble key={m.id} message={m} /> : <AssistantMessage key={m.id} message={m} onLink={openLink} />))}
        {streaming ? (
          <div className="chat-row assistant" data-testid="chat-streaming">
            <div className="chat-reply"><StreamingText text={streaming} onLink={openLink} /></div>
          </div>
        ) : null}
        {progress ? (
          <div className="chat-progress" data-testid="chat-progress">
            {plan.map((s, i) => (
              <div key={i} className={`chat-plan-step ${s.status}`}><span className="chat-plan-dot" />{s.step}</div>
            ))}
            {explanation ? <div className="chat-plan-explanation">{explanation}</div> : null}
            {activity ? (
              <div className={`chat-activity ${activity.status}`} data-testid="chat-activity" data-status={activity.status} title={`${t(activity.actionKey)} ${activity.title}`}>
                <strong>{t(activity.actionKey)}</strong> {activity.targetLabel ?? ""}
                {activity.summary ? <div className="chat-activity-summary">{activity.summary}</div> : null}
              </div>
            ) : null}
          </div>
        ) : null}
        {thinking ? <div className="chat-indicator" data-testid="chat-thinking">{t("chat.thinking")} <Dots /></div> : null}
        {continuing ? <div className="chat-indicator" data-testid="chat-continuing">{t("chat.continuing")} <Dots /></div> : null}
      </div>
      {turnError !== null ? (
        <div className="chat-banner" role="alert" data-testid="chat-turn-error" onClick={() => setTurnError(null)}>{turnError}</div>
      ) : null}
      <div
        className="chat-composer"
        data-testid="chat-composer"
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          if (!busy) void addFiles([...e.dataTransfer.files]);
        }}
      >
        {attachments.length ? (
          <div className="chat-attachments">
            {attachments.map((a, i) => (
              <div key={i} className="chat-attachment" data-testid="chat-attachment">
                <img src={`data:${a.media_type};base64,${a.data_base64}`} alt="" />
                <button type="button" aria-label={t("chat.removeAttachment")} disabled={busy} onClick={() => setAttachments((list) => list.filter((_, j) => j !== i))}>×</button>
              </div>
            ))}
          </div>
        ) : null}
        <textarea
          ref={textRef}
          data-testid="chat-input"
          rows={1}
          value={text}
          disabled={busy}
          placeholder={t("chat.placeholder")}
          spellCheck={false}
          autoCorrect="off"
          autoCapitalize="off"
          autoComplete="off"
          onChange={(e) => setText(e.target.value)}
          onPaste={(e) => {
            const files = [...e.clipboardData.files].filter((f) => f.type.startsWith("image/"));
            if (!files.length) return;
            e.preventDefault();
            void addFiles(files);
          }}
          onKeyDown={confirmOnEnter(() => void send())}
        />
        <div className="chat-composer-bar">
          <button type="button" className="chat-add" aria-label={t("chat.addContext")} title={t("chat.addContext")} disabled={busy} onClick={() => fileInput.current?.click()}>+</button>
          <input
            ref={fileInput}
            type="file"
            accept="image/*"
            multiple
            hidden
            data-testid="chat-file"
            onChange={(e) => {
              void addFiles([...(e.target.files ?? [])]);
              e.target.value = "";
            }}
          />
          <ModelChooser settings={props.settings} busy={busy} selected={selected} onChoose={chooseModel} />
          {busy ? (
            <button type="button" className="primary chat-send" data-testid="chat-stop" onClick={stop}>{t("chat.stop")}</button>
          ) : (
            <button type="button" className="primary chat-send" data-testid="chat-send" disabled={!canSend} title={noModelText ?? undefined} onClick={() => void send()}>{t("chat.send")}</button>
          )}
        </div>
        {noModelText !== null ? (
          <div className="chat-model-hint" role="note" data-testid="chat-model-hint">
            <span>{noModelText}</span>
            <button type="button" className="link" data-testid="chat-model-setup" onClick={() => props.navigate("model")}>{t("chat.setUpModel")}</button>
          </div>
        ) : null}
      </div>
      {preview ? (
        <KnowledgePreview
          preview={preview}
          onClose={() => setPreview(null)}
          onLink={openLink}
          onOpenEditor={(id) => {
            setPreview(null);
            props.openKnowledge({ view: "topics", itemId: id });
          }}
        />
      ) : null}
    </div>
  );
}
