"""The chat page's rendering in the real window (Xvfb + openbox, WebKitWebDriver,
simulated bridge, loopback AI service).

1. Streaming: while the service streams a 2,000-delta answer with markdown,
   a table and math, the longest gap between animation frames must stay
   under 50 ms; where the window itself cannot keep that pace (software
   rendering on a loaded machine), within 1.5 times the longest gap while
   the same number of plain words stream through the same window.
2. Opening a stored 200-message conversation: the time from the click in the
   sidebar to the drawn transcript must stay within 1.5 times the floor,
   measured in the same run and window: the same history fetched through the
   same command and drawn as plain paragraphs.
3. Opening a stored 2,000-message conversation must cost at most 1.5 times
   opening the 200-message one, and scrolling through it from its end to its
   start must keep every frame gap under 50 ms, or within 1.5 times the
   longest gap while the same history, drawn as plain paragraphs, scrolls the
   same way where the window itself cannot keep that pace.

Prints the measurements and exits non-zero when a goal is missed."""
import argparse
import collections
import json
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from fake_ai import FakeAI, split, text_answer  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

STREAM_DELTAS = 2000
MAX_FRAME_GAP_MS = 50
MAX_GAP_RATIO = 1.5
HISTORY_TURNS = 100  # a user message and an answer each: 200 messages
LONG_TURNS = 1000  # 2,000 messages
MAX_OPEN_RATIO = 1.5
MAX_LONG_OPEN_RATIO = 1.5
SCROLL_STEPS = 300
ROUNDS = 5

STREAM_BLOCK = r"""
### Section

Heat leaves the board through **conduction** and *convection*: $q = h A (T_s - T_\infty)$.

| Component | Power (W) | T max (°C) |
|---|---|---|
| CPU | 12.5 | 84.2 |
| GPU | 25 | 91.7 |

$$
\Delta T = \frac{P}{h A}
$$

- first point with `code`
- second point
"""

STORED_ANSWER = r"""The **heat sink** keeps the CPU at $T = 84.2\,^\circ C$.

| Part | Material |
|---|---|
| Heat Sink | Aluminum 6061 |

1. Check the fans.
2. Run the solver again.
"""


# The floor's drawing: the history as plain paragraphs in a scrolling box
# over the transcript, in the transcript's column.
PLAIN_HOST = """
    function plainHost(items) {
      const r0 = document.querySelector('[data-testid=transcript]').getBoundingClientRect();
      const host = document.createElement('div');
      Object.assign(host.style, {position: 'fixed', left: r0.left + 'px', top: r0.top + 'px',
        width: r0.width + 'px', height: r0.height + 'px', overflowY: 'auto', zIndex: 100});
      host.className = 'bg-background';
      document.body.appendChild(host);
      const column = document.createElement('div');
      column.className = 'mx-auto flex w-full max-w-3xl flex-col gap-3 px-4 py-4';
      for (const item of items) {
        const p = document.createElement('p');
        p.className = 'text-sm leading-6 whitespace-pre-wrap';
        p.textContent = item.text || '';
        column.appendChild(p);
      }
      host.appendChild(column);
      return [host, column];
    }
"""

NEW_CHAT = "[...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'New chat').click()"


def stream_pieces():
    text = (STREAM_BLOCK * 40)
    size = max(1, len(text) // STREAM_DELTAS)
    pieces = split(text, size)[:STREAM_DELTAS]
    while len(pieces) < STREAM_DELTAS:
        pieces.append(" ")
    return pieces


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--out", default=tempfile.gettempdir())
    p.add_argument("--long-turns", type=int, default=LONG_TURNS, help="turns of the long conversation")
    args = p.parse_args()

    ai = FakeAI([
        ("stream bench", [lambda: text_answer(stream_pieces(), delay=0.002)]),
        ("stored bench", [lambda: text_answer(split(STORED_ANSWER, 40))]),
        ("long bench", [lambda: text_answer(split(STORED_ANSWER, 40))]),
        ("plain bench", [lambda: text_answer(["word "] * STREAM_DELTAS, delay=0.002)]),
    ])
    # A thousand turns of a growing conversation: keep only the latest requests.
    ai.requests = collections.deque(maxlen=8)
    home = tempfile.TemporaryDirectory()
    x = XSession(1600, 1000).__enter__()
    env = x.env(HOME=home.name, XDG_DATA_HOME=os.path.join(home.name, "data"),
                XDG_CACHE_HOME=os.path.join(home.name, "cache"), XDG_CONFIG_HOME=os.path.join(home.name, "config"),
                QUORIN_DESK_AUTOMATION="1", QUORIN_BRIDGE_FAKE="1",
                QUORIN_AI_BASE_URL=ai.base_url, QUORIN_AI_API_KEY="bench-key")
    driver = Driver(args.binary, env, os.path.join(args.out, "bench_chat_page.log"), timeout=1800)
    failed = []
    try:
        deadline = time.time() + 30
        while driver.execute("return document.readyState") != "complete" or not driver.execute(
                "return !!document.querySelector('textarea[aria-label=Message]')"):
            if time.time() > deadline:
                raise RuntimeError("the page did not load")
            time.sleep(0.1)

        # 2. Stored conversations of 200 and 2,000 messages, made through the real engine.
        def store(conv, label, turns):
            made = driver.execute_async("""
                const [conv, label, turns, done] = arguments;
                const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
                (async () => {
                  for (let i = 0; i < turns; i++) {
                    const r = await post('chat_send', {conversationId: conv, text: `${label} ${i}`, images: [],
                                                       onEvent: {__channel: 990000 + i}});
                    if (r && r.err !== undefined) return done({error: JSON.stringify(r.err)});
                  }
                  const h = await post('session_history', {conversationId: conv});
                  done({count: h.ok.length});
                })();
            """, conv, label, turns, timeout=1800)
            if "error" in made:
                raise RuntimeError(f"could not store the conversation: {made['error']}")
            print(f"stored conversation: {made['count']} messages")
            return made["count"]

        conv = "00000000-0000-4000-8000-00000000be7c"
        long_conv = "00000000-0000-4000-8000-00000000be7d"
        t0 = time.time()
        short_count = store(conv, "stored bench", HISTORY_TURNS)
        long_count = store(long_conv, "long bench", args.long_turns)
        print(f"  (made in {time.time() - t0:.0f} s)")

        # 1. Frame gaps while an answer streams in: the markdown answer against
        # the floor, the same number of plain words through the same window.
        def stream(prompt):
            return driver.execute_async("""
                const [prompt, done] = arguments;
                const box = document.querySelector('textarea[aria-label=Message]');
                const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
                setter.call(box, prompt);
                box.dispatchEvent(new Event('input', {bubbles: true}));
                let last = performance.now(), worst = 0, worstAt = 0, frames = 0, started = false, t0 = 0;
                const gaps = [];
                const tick = (now) => {
                  const streaming = !!document.querySelector('button[aria-label=Stop]');
                  if (streaming && !started) { started = true; t0 = now; last = now; }
                  if (started) {
                    if (now - last > worst) { worst = now - last; worstAt = last - t0; }
                    gaps.push(now - last);
                    frames++;
                  }
                  last = now;
                  if (started && !streaming) {
                    const sorted = gaps.slice().sort((a, b) => a - b);
                    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
                    done({worst, worstAt, frames, ms: now - t0, p50: at(0.5), p90: at(0.9), gaps});
                    return;
                  }
                  requestAnimationFrame(tick);
                };
                requestAnimationFrame(tick);
                setTimeout(() => box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})), 50);
            """, prompt, timeout=180)

        plain = stream("plain bench")
        driver.execute(NEW_CHAT)
        time.sleep(0.5)
        gaps = stream("stream bench")
        allowed = max(MAX_FRAME_GAP_MS, MAX_GAP_RATIO * plain["worst"])
        print(f"stream: {STREAM_DELTAS} deltas in {gaps['ms']:.0f} ms, {gaps['frames']} frames, "
              f"longest frame gap {gaps['worst']:.1f} ms; plain words (floor) {plain['worst']:.1f} ms "
              f"in {plain['frames']} frames; goal < {MAX_FRAME_GAP_MS} ms, or {MAX_GAP_RATIO}x the floor "
              f"where the window itself is slower")
        for name, run in (("markdown", gaps), ("plain", plain)):
            print(f"  {name}: frame gaps median {run['p50']:.1f} ms, 90% {run['p90']:.1f} ms, "
                  f"longest {run['worst']:.1f} ms at {run['worstAt']:.0f} ms into the stream")
        # Every gap, for a look at where the long frames fall.
        with open(os.path.join(args.out, "bench_chat_page_frames.json"), "w") as f:
            json.dump({"markdown": gaps["gaps"], "plain": plain["gaps"]}, f)
        if gaps["worst"] >= allowed:
            failed.append("frame gap")

        measure_open = """
            const [label, count, done] = arguments;
            // Through the sidebar, as the user opens it: a fresh chat page
            // loads the history and draws its last screen at the end of the
            // list; the items above follow in slices (their arrival is noted).
            const rows = () => document.querySelectorAll('[data-testid=transcript] > div > .transcript-item');
            const row = [...document.querySelectorAll('nav[aria-label=Sidebar] li button')]
              .find((b) => b.innerText.includes(label + ' 0'));
            if (!row) return done(-1);
            const last = `${label} ${count / 2 - 1}`;
            const t0 = performance.now();
            window.__allAt = -1;
            row.click();
            const all = () => {
              if (rows().length >= count) window.__allAt = performance.now() - t0;
              else setTimeout(all, 5);
            };
            const check = () => {
              const r = rows();
              const box = document.querySelector('[data-testid=transcript]');
              if (r.length >= 2 && r[r.length - 2].textContent.includes(last) &&
                  box.scrollTop + box.clientHeight >= box.scrollHeight - 2) {
                window.__openedAt = performance.now() - t0;
                requestAnimationFrame(() => requestAnimationFrame(() => { done(performance.now() - t0); all(); }));
              } else setTimeout(check, 0);
            };
            check();
        """
        measure_floor = PLAIN_HOST + """
            const [conv, done] = arguments;
            const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
            const t0 = performance.now();
            post('session_history', {conversationId: conv}).then((r) => {
              const [host, column] = plainHost(r.ok);
              void column.offsetHeight;
              requestAnimationFrame(() => requestAnimationFrame(() => {
                const ms = performance.now() - t0;
                host.remove();
                done(ms);
              }));
            });
        """
        opened, floor = [], []
        driver.execute(NEW_CHAT)
        time.sleep(0.5)
        for label, count in (("stored bench", short_count), ("long bench", long_count)):
            if driver.execute_async(measure_open, label, count) < 0:
                raise RuntimeError("the stored conversation is not in the sidebar")
            driver.execute(NEW_CHAT)
            time.sleep(0.3)
        opened_long = []
        for _ in range(ROUNDS):
            driver.execute(NEW_CHAT)
            time.sleep(0.3)
            floor.append(driver.execute_async(measure_floor, conv))
            driver.execute(NEW_CHAT)
            time.sleep(0.3)
            opened.append(driver.execute_async(measure_open, "stored bench", short_count))
            driver.execute(NEW_CHAT)
            time.sleep(0.3)
            opened_long.append(driver.execute_async(measure_open, "long bench", long_count))
            if os.environ.get("QD_BENCH_VERBOSE"):
                driver.wait_for("return window.__allAt >= 0", timeout=60, what="every item in the page")
                print(f"  2,000 messages: last screen in the page after {driver.execute('return window.__openedAt'):.1f} ms, "
                      f"drawn after {opened_long[-1]:.1f} ms, every item after {driver.execute('return window.__allAt'):.1f} ms")
        o, f = sorted(opened)[ROUNDS // 2], sorted(floor)[ROUNDS // 2]
        ratio = o / f if f > 0 else float("inf")
        print(f"open 200 messages: {o:.1f} ms; plain paragraphs (floor) {f:.1f} ms; ratio {ratio:.2f} "
              f"(goal <= {MAX_OPEN_RATIO})")
        if ratio > MAX_OPEN_RATIO:
            failed.append("open ratio")
        # Where the time goes: the history command alone, for each length.
        history_ms = """
            const [conv, done] = arguments;
            const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
            const runs = [];
            (async () => {
              for (let i = 0; i < 5; i++) {
                const t0 = performance.now();
                await post('session_history', {conversationId: conv});
                runs.push(performance.now() - t0);
              }
              runs.sort((a, b) => a - b);
              done(runs[2]);
            })();
        """
        print(f"session_history alone: 200 messages {driver.execute_async(history_ms, conv):.1f} ms, "
              f"2,000 messages {driver.execute_async(history_ms, long_conv):.1f} ms")
        ol = sorted(opened_long)[ROUNDS // 2]
        long_ratio = ol / o if o > 0 else float("inf")
        print(f"open 2,000 messages: {ol:.1f} ms; 200 messages {o:.1f} ms; ratio {long_ratio:.2f} "
              f"(goal <= {MAX_LONG_OPEN_RATIO})")
        if long_ratio > MAX_LONG_OPEN_RATIO:
            failed.append("long open ratio")

        # 3. Scrolling through the 2,000 messages, end to start, against the
        # same history drawn as plain paragraphs scrolled the same way.
        scroll = """
            const [steps, done] = arguments;
            const box = window.__scrollHost || document.querySelector('[data-testid=transcript]');
            const stepPx = Math.max(200, Math.ceil(box.scrollHeight / steps));
            let last = performance.now(), worst = 0, frames = 0;
            const gaps = [];
            const tick = (now) => {
              const gap = now - last;
              last = now;
              if (frames > 0) { gaps.push(gap); if (gap > worst) worst = gap; }
              frames++;
              if (box.scrollTop <= 0 || frames > steps * 4) {
                const sorted = gaps.slice().sort((a, b) => a - b);
                done({worst, frames, p50: sorted[Math.floor(sorted.length / 2)] || 0, height: box.scrollHeight});
                return;
              }
              box.scrollTop = Math.max(0, box.scrollTop - stepPx);
              requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
        """
        plain_host = PLAIN_HOST + """
            const [conv, done] = arguments;
            const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
            post('session_history', {conversationId: conv}).then((r) => {
              const [host, column] = plainHost(r.ok);
              host.scrollTop = host.scrollHeight;
              window.__scrollHost = host;
              requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            });
        """
        driver.execute(NEW_CHAT)
        time.sleep(0.3)
        driver.execute_async(measure_open, "long bench", long_count)
        driver.wait_for("return window.__allAt >= 0", timeout=60, what="every item in the page")
        scrolled = driver.execute_async(scroll, SCROLL_STEPS, timeout=300)
        driver.execute(NEW_CHAT)
        time.sleep(0.3)
        driver.execute_async(plain_host, long_conv)
        plain_scrolled = driver.execute_async(scroll, SCROLL_STEPS, timeout=300)
        driver.execute("window.__scrollHost.remove(); delete window.__scrollHost;")
        allowed = max(MAX_FRAME_GAP_MS, MAX_GAP_RATIO * plain_scrolled["worst"])
        print(f"scroll 2,000 messages: {scrolled['frames']} frames, longest frame gap {scrolled['worst']:.1f} ms "
              f"(median {scrolled['p50']:.1f}); plain paragraphs (floor) {plain_scrolled['worst']:.1f} ms "
              f"(median {plain_scrolled['p50']:.1f}); goal < {MAX_FRAME_GAP_MS} ms, or {MAX_GAP_RATIO}x the floor "
              f"where the window itself is slower")
        if scrolled["worst"] >= allowed:
            failed.append("scroll frame gap")
    finally:
        driver.quit()
        x.__exit__(None, None, None)
        ai.close()
        home.cleanup()
    if failed:
        print("missed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
