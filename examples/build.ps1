# SPDX-License-Identifier: MIT
# Rewrites each listing NAME.lst of a folder into NAME.out.lst in another,
# and stops, with exit status 1, at the first run that does not print END
# with exit status 0 (ERR_ED comes with no line break, and a third argument
# prints nothing with status 0: only END means the listing is written).
#
#   powershell -File build.ps1 [-In FOLDER] [-Out FOLDER] [-Peephole PROGRAM]
#
# -In is the folder of this file and -Out "out" unless given; the program is
# peephole.exe on PATH unless -Peephole names it.
param(
    [string]$In = $PSScriptRoot,
    [string]$Out = 'out',
    [string]$Peephole = 'peephole.exe'
)
New-Item -ItemType Directory -Force -Path $Out | Out-Null
foreach ($listing in Get-ChildItem -Path $In -Filter '*.lst' -File) {
    $target = Join-Path $Out ($listing.BaseName + '.out.lst')
    # The code word is standard output, one line or none.
    $word = & $Peephole $listing.FullName $target
    if ($LASTEXITCODE -ne 0 -or "$word" -ne 'END') {
        [Console]::Error.WriteLine("$($listing.Name): peephole printed '$word', exit status $LASTEXITCODE")
        exit 1
    }
}
exit 0
