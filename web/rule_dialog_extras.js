// Members of a rule that other sections add to the rule dialog (the
// targets, rule_targets.js): each entry is {fill(rule), collect(rule,
// fault), controlOf(param)}, and rule_dialog.js calls every entry in turn.
// It imports nothing, so the dialog loads (also in plain Node, for its
// tests) without the sections that add to it.
export const ruleDialogExtras = [];
