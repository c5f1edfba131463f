// @vitest-environment happy-dom
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mockShell, type ShellMock } from "@/shell/mock";
import {
  APPLY_ALL, ChangeSetCard, HIGHLIGHT, HIGHLIGHT_FAILED, IRREVERSIBLE_NOTE, REJECT, REVERIFY, SAFE_NOTE, UNDO,
  type ChangeSetCardProps,
} from "./ChangeSetCard";
import { op, set } from "./testSets";
import type { ChangeSet } from "@/lib/types";

let shell: ShellMock | undefined;
afterEach(() => {
  shell?.restore();
  shell = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function show(props: Partial<ChangeSetCardProps> & { changeSet: ChangeSet }) {
  const all: ChangeSetCardProps = { busy: false, onVerify: vi.fn(async () => {}), onUndo: vi.fn(async () => {}), ...props };
  const view = render(
    <TooltipProvider>
      <ChangeSetCard {...all} />
    </TooltipProvider>,
  );
  const rerender = (p: Partial<ChangeSetCardProps>) =>
    view.rerender(
      <TooltipProvider>
        <ChangeSetCard {...all} {...p} />
      </TooltipProvider>,
    );
  return { ...all, rerender };
}

const button = (name: string) => screen.queryByRole("button", { name });

describe("ChangeSetCard", () => {
  it.each([
    [set(), "· 1 operation · project “Board”", "Awaiting review"],
    [set({ project: null, operations: [op(0), op(1), op(2)], state: "applying" }), "· 3 operations", "Applying…"],
    [set({ project: "", state: "applied" }), "· 1 operation", "Applied"],
    [set({ state: "rejected", operations: [op(0, { status: "rejected" })] }), "· 1 operation · project “Board”", "Rejected"],
  ])("header of %#", (cs, text, badge) => {
    show({ changeSet: cs });
    const header = screen.getByRole("region", { name: "Change set" }).querySelector("header")!;
    expect(within(header).getByText(text, { exact: true })).toBeInTheDocument();
    expect(within(header).getByText(badge)).toBeInTheDocument();
  });

  it.each([
    ["proposed", "Proposed"], ["applying", "Applying"], ["verified", "Verified"], ["mismatch", "Mismatch"],
    ["unverifiable", "Not verified"], ["failed", "Failed"], ["skipped", "Skipped"], ["rejected", "Rejected"],
  ] as const)("status %s reads %s", (status, label) => {
    show({ changeSet: set({ state: "applying", operations: [op(0, { status })] }) });
    expect(screen.getByText(label)).toBeInTheDocument();
  });

  it("offers Apply all and Reject on a pending set only with both handlers, and notes a deletion", async () => {
    const onApply = vi.fn();
    const onReject = vi.fn();
    const cs = set({ operations: [op(0), op(1, { reversible: false })] });
    const { rerender } = show({ changeSet: cs, onApply, onReject });
    expect(screen.getByText(IRREVERSIBLE_NOTE)).toBeInTheDocument();
    await userEvent.click(button(APPLY_ALL)!);
    await userEvent.click(button(REJECT)!);
    expect(onApply).toHaveBeenCalledWith(cs);
    expect(onReject).toHaveBeenCalledWith(cs);
    rerender({ applyBusy: true });
    expect(button(APPLY_ALL)).toBeDisabled();
    expect(button(REJECT)).toBeDisabled();
    rerender({ changeSet: set(), applyBusy: false });
    expect(screen.getByText(SAFE_NOTE)).toBeInTheDocument();
    rerender({ onApply: undefined });
    expect(button(APPLY_ALL)).toBeNull();
    expect(button(REJECT)).toBeNull();
  });

  it("shows Undo only when an operation has undo information", () => {
    const { rerender } = show({ changeSet: set({ state: "applied", operations: [op(0, { undo: null }), op(1, { undo: 0 })] }) });
    expect(button(REVERIFY)).toBeInTheDocument();
    expect(button(UNDO)).toBeNull();
    rerender({ changeSet: set({ state: "applied", operations: [op(0, { undo: { value: 3 } })] }) });
    expect(button(UNDO)).toBeInTheDocument();
    rerender({ changeSet: set({ state: "applying" }) });
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  it("disables both footer buttons while re-verify runs and restores them when it fails", async () => {
    let fail!: (e: unknown) => void;
    const onVerify = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    const { rerender } = show({ changeSet: set({ state: "applied", operations: [op(0, { undo: 1 })] }), onVerify });
    await userEvent.click(button(REVERIFY)!);
    expect(button(REVERIFY)).toBeDisabled();
    expect(button(UNDO)).toBeDisabled();
    expect(button(REVERIFY)!.querySelector(".animate-spin")).not.toBeNull();
    await act(async () => fail("bridge gone"));
    expect(button(REVERIFY)).toBeEnabled();
    expect(button(UNDO)).toBeEnabled();
    rerender({ busy: true });
    expect(button(REVERIFY)).toBeDisabled();
  });

  it("lists read-back checks, open while one has not passed", async () => {
    const checks = [
      { item: "Power", ok: true, actual: 12.5, expected: 12.5 },
      { item: "Material", ok: false, actual: "Copper", expected: "Aluminum 6061", note: "locked" },
      { item: "Flow", ok: true, actual: [1, 2.00000001], expected: [1, 2] },
    ];
    const { rerender } = show({ changeSet: set({ state: "applied", operations: [op(0, { status: "mismatch", checks })] }) });
    const trigger = screen.getByRole("button", { name: /Readback: 2\/3 checks passed/ });
    expect(trigger).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("Copper (expected Aluminum 6061) — locked")).toBeInTheDocument();
    expect(screen.getByText("1, 2")).toBeInTheDocument();
    expect(screen.getByText("✗")).toBeInTheDocument();
    await userEvent.click(trigger);
    expect(trigger).toHaveAttribute("aria-expanded", "false");
    // Same number failing: the user's choice stays; all passing: back to closed.
    rerender({ changeSet: set({ state: "applied", operations: [op(0, { checks: [...checks] })] }) });
    expect(screen.getByRole("button", { name: /Readback/ })).toHaveAttribute("aria-expanded", "false");
    const passed = checks.map((c) => ({ ...c, ok: true }));
    rerender({ changeSet: set({ state: "applied", operations: [op(0, { checks: passed })] }) });
    expect(screen.getByRole("button", { name: /Readback: 3\/3/ })).toHaveAttribute("aria-expanded", "false");
    rerender({ changeSet: set({ state: "applied", operations: [op(0, { checks: [{ item: "x", actual: null }] })] }) });
    expect(screen.getByRole("button", { name: /Readback: 0\/1/ })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("?")).toBeInTheDocument();
    expect(screen.getByText("—")).toBeInTheDocument();
  });

  it("highlights a row with a selector and reports a failure", async () => {
    const error = vi.spyOn(toast, "error");
    shell = mockShell({
      changeset_highlight: () => {
        throw { code: "bridge", message: "No such component", hint: "x" };
      },
    });
    const target = { target: { selector: "Heatsink" } };
    show({ changeSet: set({ state: "rejected", operations: [op(0, { preview: target }), op(1)] }) });
    const buttons = screen.getAllByRole("button", { name: HIGHLIGHT });
    expect(buttons).toHaveLength(1);
    await userEvent.click(buttons[0]);
    expect(shell.calls.find((c) => c.cmd === "changeset_highlight")!.args).toEqual({ changeSetId: "cs-1", index: 0 });
    expect(error).toHaveBeenCalledWith(HIGHLIGHT_FAILED, { description: "No such component" });
  });

  it("counts a long-running operation's clock from 0:00", () => {
    vi.useFakeTimers();
    const running = op(0, { status: "applying", preview: { long_running: true } });
    show({ changeSet: set({ state: "applying", operations: [running] }) });
    expect(screen.getByText("Running · 0:00")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(3600 * 1000));
    expect(screen.getByText("Running · 1:00:00")).toBeInTheDocument();
  });
});
