// @vitest-environment happy-dom
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { TooltipProvider } from "@/components/ui/tooltip";
import { APPLY_ALL, REVERIFY, UNDO } from "@/components/changeset/ChangeSetCard";
import { op, set } from "@/components/changeset/testSets";
import { mockShell, type ShellMock } from "@/shell/mock";
import {
  ChangesPage, EMPTY_TEXT, LOAD_FAILED, OPEN_CONVERSATION, REVIEW_IN_CONVERSATION, UNDO_FAILED, UNDO_PREPARED,
  UNDO_PREPARED_TEXT, VERIFY_FAILED,
} from "./ChangesPage";

let shell: ShellMock;

// Each case draws the whole Changes page.
vi.setConfig({ testTimeout: 30_000 });
afterEach(() => {
  shell?.restore();
  shell = undefined!;
  vi.restoreAllMocks();
});

function show() {
  const onOpenConversation = vi.fn();
  render(
    <TooltipProvider>
      <ChangesPage onOpenConversation={onOpenConversation} />
    </TooltipProvider>,
  );
  return onOpenConversation;
}

const applied = set({ id: "a", conversation_id: "c-a", state: "applied", operations: [op(0, { status: "verified", undo: { v: 1 } })] });
const pending = set({ id: "p", conversation_id: "c-p", state: "pending" });

describe("ChangesPage", () => {
  it("shows the empty text after loading an empty list", async () => {
    shell = mockShell({ changeset_list: () => [] });
    show();
    expect(await screen.findByText(EMPTY_TEXT)).toBeInTheDocument();
  });

  it("shows the empty text and a toast when the list cannot be loaded", async () => {
    const error = vi.spyOn(toast, "error");
    shell = mockShell({ changeset_list: () => { throw "database is locked"; } });
    show();
    expect(await screen.findByText(EMPTY_TEXT)).toBeInTheDocument();
    expect(error).toHaveBeenCalledWith(LOAD_FAILED, { description: "database is locked" });
  });

  it("lists sets in the given order with their conversation links and no apply buttons", async () => {
    shell = mockShell({ changeset_list: () => [pending, applied] });
    const open = show();
    const review = await screen.findByRole("button", { name: REVIEW_IN_CONVERSATION });
    const links = screen.getAllByRole("button", { name: new RegExp(`${REVIEW_IN_CONVERSATION}|${OPEN_CONVERSATION}`) });
    expect(links.map((l) => l.textContent)).toEqual([REVIEW_IN_CONVERSATION, OPEN_CONVERSATION]);
    expect(screen.queryByRole("button", { name: APPLY_ALL })).toBeNull();
    expect(screen.getByRole("button", { name: REVERIFY })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: UNDO })).toBeInTheDocument();
    await userEvent.click(review);
    await userEvent.click(links[1]);
    expect(open.mock.calls).toEqual([["c-p"], ["c-a"]]);
    expect(screen.getAllByText(new Date(0).getFullYear().toString(), { exact: false }).length).toBe(2);
  });

  it("replaces a re-verified set in place and reports a failed one", async () => {
    const error = vi.spyOn(toast, "error");
    let fail = false;
    const mismatch = { ...applied, operations: [op(0, { status: "mismatch", undo: 1, checks: [{ item: "T", ok: false, actual: 1, expected: 2 }] })] };
    shell = mockShell({
      changeset_list: () => [pending, applied],
      changeset_verify: () => {
        if (fail) throw { code: "bridge", message: "QUORIN is busy" };
        return mismatch;
      },
    });
    show();
    await userEvent.click(await screen.findByRole("button", { name: REVERIFY }));
    expect(await screen.findByText("Mismatch")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: REVIEW_IN_CONVERSATION })).toBeInTheDocument();
    fail = true;
    await userEvent.click(screen.getByRole("button", { name: REVERIFY }));
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith(VERIFY_FAILED, { description: "QUORIN is busy" }));
    expect(screen.getByText("Mismatch")).toBeInTheDocument();
  });

  it("announces a prepared undo, offers its conversation and reloads", async () => {
    const success = vi.spyOn(toast, "success");
    const error = vi.spyOn(toast, "error");
    const reverse = set({ id: "u", conversation_id: "c-a", state: "pending" });
    let list = [applied];
    shell = mockShell({
      changeset_list: () => list,
      changeset_undo: () => {
        list = [reverse, applied];
        return reverse;
      },
    });
    const open = show();
    await userEvent.click(await screen.findByRole("button", { name: UNDO }));
    await screen.findByRole("button", { name: REVIEW_IN_CONVERSATION });
    const [title, options] = success.mock.calls[0] as [string, { description: string; action: { label: string; onClick: () => void } }];
    expect(title).toBe(UNDO_PREPARED);
    expect(options.description).toBe(UNDO_PREPARED_TEXT);
    expect(options.action.label).toBe("Open");
    options.action.onClick();
    expect(open).toHaveBeenCalledWith("c-a");
    expect(shell.calls.filter((c) => c.cmd === "changeset_list")).toHaveLength(2);

    shell.handle("changeset_undo", () => { throw "Nothing to undo."; });
    await userEvent.click(screen.getByRole("button", { name: UNDO }));
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith(UNDO_FAILED, { description: "Nothing to undo." }));
  });
});
