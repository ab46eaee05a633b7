import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type SupportTicket } from './controller';
import { usePage } from './context';
import { supportTextLongEnough } from './format';
import { links, SUPPORT_AFTER_SEND_MS, SUPPORT_RELOAD_MS } from './settings';
import { Sheet } from './Sheet';

export function SupportDialog() {
  const { t, store } = usePage();
  const [input, setInput] = useState('');
  const [status, setStatus] = useState('');
  const [sending, setSending] = useState(false);
  const [tickets, setTickets] = useState<SupportTicket[]>([]);
  const alive = useRef(true);
  const timers = useRef<number[]>([]);
  const thread = useRef<HTMLDivElement>(null);

  const load = async () => {
    try {
      const list = await store.api.SupportHistory();
      if (alive.current) setTickets(list ?? []);
    } catch {
      // The conversation shown stays.
    }
  };

  useEffect(() => {
    alive.current = true;
    void load();
    const every = window.setInterval(() => void load(), SUPPORT_RELOAD_MS);
    return () => {
      alive.current = false;
      window.clearInterval(every);
      for (const id of timers.current) window.clearTimeout(id);
    };
  }, []);

  const messages = tickets[0]?.messages ?? [];
  const hasThread = messages.length > 0;

  useEffect(() => {
    // Keep the newest message in view.
    if (thread.current) thread.current.scrollTop = thread.current.scrollHeight;
  }, [messages.length]);

  const send = async () => {
    if (!supportTextLongEnough(input)) {
      setStatus(`\u2717 ${t('supportPlaceholder')}`);
      return;
    }
    setSending(true);
    setStatus('');
    try {
      await store.api.SubmitSupport(input.trim());
      if (!alive.current) return;
      setInput('');
      timers.current.push(window.setTimeout(() => void load(), SUPPORT_AFTER_SEND_MS));
    } catch (e) {
      if (alive.current) setStatus(`\u2717 ${errorText(e)}`);
    } finally {
      if (alive.current) setSending(false);
    }
  };

  return (
    <Sheet name="support" title={t('supportTitle')} onClose={() => store.close()}>
      <p class="muted support-hint" id="support-hint">
        {t('supportHint')}
      </p>
      {hasThread && (
        <div class="support-thread" ref={thread} tabIndex={0} role="log" aria-label={t('supportTitle')}>
          {messages.map((m) =>
            m.sender === 'admin' ? (
              <div class="bubble bubble-admin" key={m.id}>
                <div class="bubble-caption">{t('supportTitle')}</div>
                <div class="bubble-text">{m.text}</div>
              </div>
            ) : (
              <div class="bubble bubble-user" key={m.id}>
                <div class="bubble-text">{m.text}</div>
              </div>
            ),
          )}
        </div>
      )}
      <textarea
        class="support-input"
        rows={hasThread ? 3 : 5}
        placeholder={t('supportPlaceholder')}
        aria-label={t('supportPlaceholder')}
        aria-describedby="support-hint"
        value={input}
        onInput={(e) => setInput((e.currentTarget as HTMLTextAreaElement).value)}
      />
      <button type="button" class="btn primary full send-btn" disabled={sending} onClick={() => void send()}>
        {sending ? t('sending') : t('send')}
      </button>
      {status !== '' && (
        <div class="support-status" role="alert">
          {status}
        </div>
      )}
      <button type="button" class="btn plain full telegram-btn" onClick={() => store.openURL(links.supportChat)}>
        Telegram
      </button>
    </Sheet>
  );
}
