#!/usr/bin/perl
# Prints each range-for whose range is reached through a call's result, `for (x : *f())` or
# `for (x : f().g())`, and exits 1 if there is one. The loop keeps only the reference the outer
# expression gives: the call's result (a snapshot's shared pointer, say) dies before the first
# step, and the loop walks what nobody holds once it is published again. GCC has no warning
# for it; the result is named first, then walked.
use strict;
use warnings;

my $fautes = 0;
for my $fichier (@ARGV) {
  open(my $h, '<', $fichier) or next;
  local $/;
  my $t = <$h>;
  close $h;
  # Comments and literals blanked (raw strings first), newlines kept so that offsets give lines.
  $t =~ s{\bR"([^(\s]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'}
         { (my $m = $&) =~ s/[^\n]/ /g; $m }gse;
  while ($t =~ /\bfor\s*\(/g) {
    my ($prof, $i, $deux, $classique) = (1, pos($t), -1, 0);
    while ($i < length($t) && $prof > 0) {
      my $c = substr($t, $i, 1);
      if ($c =~ /[([{]/) { $prof++ }
      elsif ($c =~ /[)\]}]/) { $prof-- }
      elsif ($c eq ';' && $prof == 1) { $classique = 1 }
      elsif ($c eq ':' && $prof == 1 && $deux < 0) {
        if (substr($t, $i + 1, 1) eq ':') { $i++ }
        elsif (substr($t, $i - 1, 1) ne ':') { $deux = $i }
      }
      $i++;
    }
    next if $classique || $deux < 0;
    (my $plage = substr($t, $deux + 1, $i - 2 - $deux)) =~ s/\s+/ /g;
    $plage =~ s/^ | $//g;
    # Only the outer level counts: what sits in a call's arguments or a braced list is bound by
    # that call or that list, not by the loop.
    my $dehors = $plage;
    1 while $dehors =~ s/\([^(){}]*\)/\x01/g || $dehors =~ s/\{[^(){}]*\}/\x02/g;
    $dehors =~ s/\x01/()/g;
    $dehors =~ s/\x02/{}/g;
    if ($dehors =~ /^\*.*\(/ || $dehors =~ /\)\s*(?:\.|->)\s*(?:template\s+)?\w+\s*(?:<[^<>]*>)?\s*\(/) {
      my $ligne = 1 + (substr($t, 0, $deux) =~ tr/\n//);
      print "$fichier:$ligne : boucle sur le résultat d'un appel ($plage), qui meurt avant le premier pas : le nommer d'abord\n";
      $fautes = 1;
    }
  }
}
exit $fautes;
